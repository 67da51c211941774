{ qarvex for Delphi and Free Pascal: the eight functions of qarvex.dll and AnsiString wrappers.

  Add this unit to a project's uses clause. A 32-bit (Win32) program needs x86\qarvex.dll, a
  64-bit (Win64) one x64\qarvex.dll; put it beside the program's .exe. The functions are
  stdcall on Win32 (Win64 has a single calling convention). On Linux the unit binds to
  libqarvex.so.

  The texts that rsa_PuEnc, rsa_PiDec and rsa_Sign return belong to the library and stay valid
  only until the same thread calls the same function again: the wrappers copy them into an
  AnsiString at once, so they may be called from any number of threads without a lock. Texts
  are zero-terminated strings in the ANSI code page.

  Unicode texts: a character outside the ANSI code page does not survive an AnsiString, and
  servers (Java, .NET, Node, PHP, Python) sign, verify, encrypt and decrypt the UTF-8 bytes of a
  text, which differ from the ANSI bytes for every character outside ASCII. QarvexEncryptUtf8,
  QarvexDecryptUtf8, QarvexSignUtf8 and QarvexCheckUtf8 take and give UTF8String: use them for
  texts that cross the wire. Delphi 2009 and later convert a string to and from UTF8String by
  themselves; Delphi 2007 and earlier need UTF8Encode and UTF8Decode; Free Pascal on Linux and
  macOS converts only with a widestring manager, the cwstring unit in the program's uses. }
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

{ The same as UTF-8: the text's UTF-8 bytes are encrypted, signed or checked, and a decrypted
  text is handed back as UTF8String. A text holding a zero character gives the failure value
  ('' or False), as the library would take only the part before it. At most k - 11 bytes of
  UTF-8 are encrypted with a k-byte key (245 for 2048 bits). }
function QarvexEncryptUtf8(Key: TKeyHandle; const Text: UTF8String): AnsiString;
function QarvexDecryptUtf8(Key: TKeyHandle; const Base64: AnsiString): UTF8String;
function QarvexSignUtf8(Key: TKeyHandle; const Text: UTF8String): AnsiString;
function QarvexCheckUtf8(Key: TKeyHandle; const Text: UTF8String; const Signature: AnsiString): Boolean;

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

{ The bytes behind a returned pointer, taken as they are: a typecast of PAnsiChar to
  UTF8String could convert them from the ANSI code page. }
function Utf8TextAt(Text: PAnsiChar): UTF8String;
var
  Count: Integer;
begin
  Count := 0;
  while Text[Count] <> #0 do
    Inc(Count);
  SetString(Result, Text, Count);
end;

function QarvexEncryptUtf8(Key: TKeyHandle; const Text: UTF8String): AnsiString;
begin
  if Pos(AnsiChar(#0), Text) > 0 then
    Result := ''
  else
    Result := AnsiString(rsa_PuEnc(Key, PAnsiChar(Text)));
end;

function QarvexDecryptUtf8(Key: TKeyHandle; const Base64: AnsiString): UTF8String;
begin
  Result := Utf8TextAt(rsa_PiDec(Key, PAnsiChar(Base64)));
end;

function QarvexSignUtf8(Key: TKeyHandle; const Text: UTF8String): AnsiString;
begin
  if Pos(AnsiChar(#0), Text) > 0 then
    Result := ''
  else
    Result := AnsiString(rsa_Sign(Key, PAnsiChar(Text)));
end;

function QarvexCheckUtf8(Key: TKeyHandle; const Text: UTF8String; const Signature: AnsiString): Boolean;
begin
  Result := (Pos(AnsiChar(#0), Text) = 0) and
    (rsa_Check(Key, PAnsiChar(Text), PAnsiChar(Signature)) = 1);
end;

end.
