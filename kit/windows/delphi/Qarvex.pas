{ qarvex for Delphi and Free Pascal: the eight functions of qarvex.dll and AnsiString wrappers.

  Add this unit to a project's uses clause. A 32-bit (Win32) program needs x86\qarvex.dll, a
  64-bit (Win64) one x64\qarvex.dll; put it beside the program's .exe. The functions are
  stdcall on Win32 (Win64 has a single calling convention). On Linux the unit binds to
  libqarvex.so.

  The texts that rsa_PuEnc, rsa_PiDec and rsa_Sign return belong to the library and stay valid
  only until the same thread calls the same function again: the wrappers copy them into an
  AnsiString at once, so they may be called from any number of threads without a lock. Texts
  are zero-terminated strings in the ANSI code page. }
unit Qarvex;

{$IFDEF FPC}
  {$MODE DELPHI}
{$ENDIF}

interface

const
{$IFDEF MSWINDOWS}
  QarvexLibrary = 'qarvex.dll';
{$ELSE}
  QarvexLibrary = 'qarvex';
{$ENDIF}

type
  { An imported key; 0 means none. }
  TKeyHandle = Cardinal;

function rsa_SetPuKey(pem: PAnsiChar): TKeyHandle; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QarvexLibrary;
function rsa_SetPiKey(pem: PAnsiChar): TKeyHandle; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QarvexLibrary;
function rsa_PuEnc(key: TKeyHandle; text: PAnsiChar): PAnsiChar; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QarvexLibrary;
function rsa_PiDec(key: TKeyHandle; base64: PAnsiChar): PAnsiChar; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QarvexLibrary;
function rsa_Sign(key: TKeyHandle; text: PAnsiChar): PAnsiChar; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QarvexLibrary;
function rsa_Check(key: TKeyHandle; text: PAnsiChar; signature: PAnsiChar): LongInt; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QarvexLibrary;
function rsa_GetKey(bits: LongInt; publicPath: PAnsiChar; privatePath: PAnsiChar): LongInt; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QarvexLibrary;
function rsa_Free(key: TKeyHandle): LongInt; {$IFDEF MSWINDOWS}stdcall{$ELSE}cdecl{$ENDIF}; external QarvexLibrary;

{ Imports a PEM or bare Base64 key. A new handle, or 0. }
function QarvexImportPublicKey(const Pem: AnsiString): TKeyHandle;
function QarvexImportPrivateKey(const Pem: AnsiString): TKeyHandle;
{ Base64 of the PKCS #1 v1.5 ciphertext, or '' on failure. }
function QarvexEncrypt(Key: TKeyHandle; const Text: AnsiString): AnsiString;
{ The plaintext of a Base64 ciphertext, or '' on failure. }
function QarvexDecrypt(Key: TKeyHandle; const Base64: AnsiString): AnsiString;
{ Base64 of the PKCS #1 v1.5 SHA-256 signature, or '' on failure. }
function QarvexSign(Key: TKeyHandle; const Text: AnsiString): AnsiString;
{ True when Signature is valid for Text under the key. }
function QarvexCheck(Key: TKeyHandle; const Text, Signature: AnsiString): Boolean;
{ Generates a key pair of Bits bits (0: 2048) and writes both PEM files. }
function QarvexGenerateKey(Bits: LongInt; const PublicPath, PrivatePath: AnsiString): Boolean;
{ Releases a key handle; False for 0, a freed or an unknown handle. }
function QarvexFree(Key: TKeyHandle): Boolean;

implementation

{ PAnsiChar of an empty AnsiString is a pointer to an empty text, never nil. }
function QarvexImportPublicKey(const Pem: AnsiString): TKeyHandle;
begin
  Result := rsa_SetPuKey(PAnsiChar(Pem));
end;

function QarvexImportPrivateKey(const Pem: AnsiString): TKeyHandle;
begin
  Result := rsa_SetPiKey(PAnsiChar(Pem));
end;

function QarvexEncrypt(Key: TKeyHandle; const Text: AnsiString): AnsiString;
begin
  Result := AnsiString(rsa_PuEnc(Key, PAnsiChar(Text)));
end;

function QarvexDecrypt(Key: TKeyHandle; const Base64: AnsiString): AnsiString;
begin
  Result := AnsiString(rsa_PiDec(Key, PAnsiChar(Base64)));
end;

function QarvexSign(Key: TKeyHandle; const Text: AnsiString): AnsiString;
begin
  Result := AnsiString(rsa_Sign(Key, PAnsiChar(Text)));
end;

function QarvexCheck(Key: TKeyHandle; const Text, Signature: AnsiString): Boolean;
begin
  Result := rsa_Check(Key, PAnsiChar(Text), PAnsiChar(Signature)) = 1;
end;

function QarvexGenerateKey(Bits: LongInt; const PublicPath, PrivatePath: AnsiString): Boolean;
begin
  Result := rsa_GetKey(Bits, PAnsiChar(PublicPath), PAnsiChar(PrivatePath)) = 1;
end;

function QarvexFree(Key: TKeyHandle): Boolean;
begin
  Result := rsa_Free(Key) = 1;
end;

end.
