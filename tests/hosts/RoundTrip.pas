{ The round trip through the kit's Delphi unit, compiled with Free Pascal in Delphi mode:
  generate, import both keys, encrypt, decrypt, sign, check, free, and the failure values.
  usage: RoundTrip FOLDER   (the key files go to FOLDER) }
program RoundTrip;

{$MODE DELPHI}

uses
  {$IFDEF UNIX}cthreads,{$ENDIF} Classes, SysUtils, Qarvex;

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

  if Failures > 0 then
    Halt(1);
  WriteLn('Delphi unit round trip: passed');
end.
