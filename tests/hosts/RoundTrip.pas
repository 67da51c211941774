{ The round trip through the kit's Delphi unit, compiled with Free Pascal in Delphi mode:
  generate, import both keys, encrypt, decrypt, sign, check, free, and the failure values; then
  the UTF-8 wrappers against openssl's signature and ciphertext of a text's UTF-8 bytes.
  usage: RoundTrip FOLDER UTF8_FOLDER   (the key files go to FOLDER; UTF8_FOLDER is laid out by
  utf8_peer.py, which judges kit.sig and kit.b64 afterwards) }
program RoundTrip;

{$MODE DELPHI}

uses
  { cwstring: Free Pascal converts UnicodeString to and from UTF8String on Unix only through a
    widestring manager. }
  {$IFDEF UNIX}cthreads, cwstring,{$ENDIF} Classes, SysUtils, Qarvex;

type
  { Encrypts, decrypts, signs and checks texts of its own, with no lock: its results are its own. }
  TWorker = class(TThread)
  private
    FNumber: Integer;
    FPublicKey, FPrivateKey: TKeyHandle;
  protected
    procedure Execute; override;
  public
    constructor Create(Number: Integer; PublicKey, PrivateKey: TKeyHandle);
  end;

var
  Failures: Integer = 0;
  Wrong: LongInt = 0;

constructor TWorker.Create(Number: Integer; PublicKey, PrivateKey: TKeyHandle);
begin
  FNumber := Number;
  FPublicKey := PublicKey;
  FPrivateKey := PrivateKey;
  inherited Create(False);
end;

procedure TWorker.Execute;
var
  Round: Integer;
  Text: AnsiString;
begin
  for Round := 0 to 24 do
  begin
    Text := AnsiString('thread ' + IntToStr(FNumber) + ' round ' + IntToStr(Round));
    if QarvexDecrypt(FPrivateKey, QarvexEncrypt(FPublicKey, Text)) <> Text then
      InterLockedIncrement(Wrong);
    if not QarvexCheck(FPublicKey, Text, QarvexSign(FPrivateKey, Text)) then
      InterLockedIncrement(Wrong);
  end;
end;

procedure Expect(Condition: Boolean; const What: string);
begin
  if not Condition then
  begin
    WriteLn('FAILED: ', What);
    Inc(Failures);
  end;
end;

function ReadFile(const Path: AnsiString): AnsiString;
var
  F: File of Byte;
  Size: Int64;
begin
  AssignFile(F, Path);
  Reset(F);
  Size := FileSize(F);
  SetLength(Result, Size);
  if Size > 0 then
    BlockRead(F, Result[1], Size);
  CloseFile(F);
end;

procedure WriteFile(const Path, Text: AnsiString);
var
  F: File of Byte;
begin
  AssignFile(F, Path);
  Rewrite(F);
  if Length(Text) > 0 then
    BlockWrite(F, Text[1], Length(Text));
  CloseFile(F);
end;

{ A text outside every ANSI code page: U+00FC, two CJK ideographs and U+2713. }
function UnicodeText: UnicodeString;
begin
  Result := 'Z' + WideChar($FC) + 'rich ' + WideChar($6771) + WideChar($4EAC) + ' ' +
    WideChar($2713);
end;

procedure Utf8Texts(const Folder: AnsiString);
var
  PublicKey, PrivateKey: TKeyHandle;
  Text, Longest: UnicodeString;
  OpenSslSignature, Signature, Cipher, PrefixSignature: AnsiString;
  NotUtf8: UTF8String;
  I: Integer;
begin
  PublicKey := QarvexImportPublicKey(ReadFile(Folder + '/public.pem'));
  PrivateKey := QarvexImportPrivateKey(ReadFile(Folder + '/private.pem'));
  Expect((PublicKey <> 0) and (PrivateKey <> 0), 'import of the UTF-8 peer''s keys');
  Text := UnicodeText;

  { openssl's signature and ciphertext of the text's UTF-8 bytes. }
  OpenSslSignature := Trim(ReadFile(Folder + '/openssl.sig'));
  Expect(QarvexCheckUtf8(PublicKey, UTF8String(Text), OpenSslSignature),
    'QarvexCheckUtf8 of openssl''s signature');
  Cipher := Trim(ReadFile(Folder + '/openssl.b64'));
  Expect(UnicodeString(QarvexDecryptUtf8(PrivateKey, Cipher)) = Text,
    'QarvexDecryptUtf8 of openssl''s ciphertext');
  { PKCS #1 v1.5 signatures are deterministic: the same bytes signed give the same one. }
  Signature := QarvexSignUtf8(PrivateKey, UTF8String(Text));
  Expect(Signature = OpenSslSignature, 'QarvexSignUtf8 gives openssl''s signature');
  Cipher := QarvexEncryptUtf8(PublicKey, UTF8String(Text));
  Expect(UnicodeString(QarvexDecryptUtf8(PrivateKey, Cipher)) = Text,
    'QarvexEncryptUtf8 round trip');
  WriteFile(Folder + '/kit.sig', Signature);
  WriteFile(Folder + '/kit.b64', Cipher);

  { The limit counts UTF-8 bytes: 81 ideographs of three bytes and two letters make 245. }
  Longest := 'ab';
  for I := 1 to 81 do
    Longest := WideChar($6771) + Longest;
  Cipher := QarvexEncryptUtf8(PublicKey, UTF8String(Longest));
  Expect(UnicodeString(QarvexDecryptUtf8(PrivateKey, Cipher)) = Longest,
    'QarvexEncryptUtf8 of 245 bytes');
  Expect(QarvexEncryptUtf8(PublicKey, UTF8String(Longest + 'c')) = '',
    'QarvexEncryptUtf8 of 246 bytes');

  { A zero character gives the failure value: the library would take only the part before it. }
  PrefixSignature := QarvexSignUtf8(PrivateKey, 'pay 10');
  Expect(QarvexSignUtf8(PrivateKey, 'pay 10'#0' 000') = '', 'QarvexSignUtf8 of a zero character');
  Expect(QarvexEncryptUtf8(PublicKey, 'pay 10'#0' 000') = '',
    'QarvexEncryptUtf8 of a zero character');
  Expect(QarvexCheck(PublicKey, 'pay 10'#0' 000', PrefixSignature),
    'the ANSI wrapper checks the part before a zero character');
  Expect(not QarvexCheckUtf8(PublicKey, 'pay 10'#0' 000', PrefixSignature),
    'QarvexCheckUtf8 of a text with a zero character');

  { A plaintext that is not UTF-8 comes back byte for byte, for the language to judge. }
  NotUtf8 := QarvexDecryptUtf8(PrivateKey, Trim(ReadFile(Folder + '/latin1.b64')));
  Expect((Length(NotUtf8) = 4) and (NotUtf8[4] = AnsiChar($E9)),
    'QarvexDecryptUtf8 of bytes that are not UTF-8');
  Expect(QarvexSignUtf8(PublicKey, UTF8String(Text)) = '', 'QarvexSignUtf8 with a public key');
  Expect(QarvexFree(PublicKey) and QarvexFree(PrivateKey), 'free of the peer''s keys');
end;

var
  Folder, PublicPath, PrivatePath, Message, Cipher, Second, Plain, Signature: AnsiString;
  PublicKey, PrivateKey: TKeyHandle;
  Workers: array[0..7] of TWorker;
  I: Integer;
begin
  Folder := ParamStr(1);
  PublicPath := Folder + '/pascal_public.pem';
  PrivatePath := Folder + '/pascal_private.pem';
  Expect(QarvexGenerateKey(2048, PublicPath, PrivatePath), 'QarvexGenerateKey');
  Expect(not QarvexGenerateKey(2048, Folder + '/missing/public.pem', Folder + '/missing/private.pem'),
    'QarvexGenerateKey into a missing folder');

  PublicKey := QarvexImportPublicKey(ReadFile(PublicPath));
  PrivateKey := QarvexImportPrivateKey(ReadFile(PrivatePath));
  Expect((PublicKey <> 0) and (PrivateKey <> 0) and (PublicKey <> PrivateKey), 'import');
  Expect(QarvexImportPublicKey('not a key') = 0, 'import of a text that is no key');
  Expect(QarvexImportPrivateKey(ReadFile(PublicPath)) = 0, 'public key imported as private');

  Message := 'Meet me at the harbour at nine.';
  Cipher := QarvexEncrypt(PublicKey, Message);
  Expect(Length(Cipher) = 344, 'ciphertext length ' + IntToStr(Length(Cipher)));
  { The wrapper copies the retained result: the next call must leave Cipher as it was. }
  Second := QarvexEncrypt(PublicKey, Message);
  Expect((Length(Second) = 344) and (Second <> Cipher), 'second ciphertext');
  Plain := QarvexDecrypt(PrivateKey, Cipher);
  Expect(Plain = Message, 'decrypt: ' + Plain);
  Expect(QarvexDecrypt(PrivateKey, Second) = Message, 'decrypt of the second ciphertext');

  Signature := QarvexSign(PrivateKey, Message);
  Expect(Length(Signature) = 344, 'signature length');
  Expect(QarvexCheck(PublicKey, Message, Signature), 'check');
  Expect(not QarvexCheck(PublicKey, 'Meet me at the harbour at ten.', Signature), 'check of a changed text');

  { Failure values: "" for a text, 0 for a handle or a flag. }
  Expect(QarvexEncrypt(0, Message) = '', 'encrypt with handle 0');
  Expect(QarvexDecrypt(PrivateKey, 'not base64!') = '', 'decrypt of no ciphertext');
  Expect(QarvexSign(PublicKey, Message) = '', 'sign with a public key');
  Expect(QarvexEncrypt(PublicKey, StringOfChar('x', 246)) = '', 'encrypt of 246 bytes');

  { Eight threads without a lock. }
  for I := 0 to 7 do
    Workers[I] := TWorker.Create(I, PublicKey, PrivateKey);
  for I := 0 to 7 do
  begin
    Workers[I].WaitFor;
    Workers[I].Free;
  end;
  Expect(Wrong = 0, '8 threads without a lock: ' + IntToStr(Wrong) + ' wrong of 400');

  Expect(QarvexFree(PublicKey) and QarvexFree(PrivateKey), 'free');
  Expect(not QarvexFree(PublicKey), 'second free');
  Expect(QarvexEncrypt(PublicKey, Message) = '', 'encrypt with a freed handle');
  Expect(not QarvexFree(0), 'free of handle 0');

  Utf8Texts(ParamStr(2));

  if Failures > 0 then
    Halt(1);
  WriteLn('Delphi unit round trip: passed');
end.
