{ The Delphi unit (bindings/delphi/Tollrdr.pas) against the built library and
  the simulator, compiled by Free Pascal in Delphi mode with the variant's
  symbol and run by run_delphi_test.sh in a directory whose tolvcomm.ini
  maps COM1 to a simulated reader. Prints one line per check and
  "N passed, N failed"; the exit code is the number of failed checks. }
program LaneTest;

{$MODE DELPHI}
{$CODEPAGE UTF8}

uses
  cwstring, SysUtils, Tollrdr;

var
  Passed, Failed: Integer;

procedure Check(Ok: Boolean; const What: string);
begin
  if Ok then
  begin
    Inc(Passed);
    WriteLn('ok   ', What);
  end
  else
  begin
    Inc(Failed);
    WriteLn('FAIL ', What);
  end;
end;

procedure Equal(Expected, Actual: Integer; const What: string);
begin
  Check(Expected = Actual, Format('%s: expected %d, got %d', [What, Expected, Actual]));
end;

procedure EqualText(const Expected, Actual: AnsiString; const What: string);
begin
  Check(Expected = Actual, Format('%s: expected "%s", got "%s"', [What, Expected, Actual]));
end;

procedure Texts;
begin
  EqualText('DLL_KMT_V4.0.0.4', LibraryVersion, 'library version');
  Check(StatusMessage(TOLLRDR_RED_LED_WRONG) = UnicodeString('红色灯设置错误'),
    'the GBK text of -1003 through code page 936');
  Check(StatusMessage(12345) = UnicodeString('预留'), 'the text of an unknown code');
end;

procedure CardWork(Handle: Integer);
var
  Place, Kind: Integer;
  Serial: array[0..8] of AnsiChar;
{$IFDEF TOLLRDR_CPC}
  IssueId, AppNo: array[0..7] of Byte;
  Byte16, Sf2Byte0, Sf2Byte1: Byte;
  Bytes17, Bytes21: array[0..3] of Byte;
  Data, Back: array[0..3] of Byte;
{$ENDIF}
{$IFDEF TOLLRDR_M1}
  Block: array[0..32] of AnsiChar;
{$ENDIF}
begin
  Place := 0;
  FillChar(Serial, SizeOf(Serial), 0);
  Kind := JT_OpenCard(Handle, Place, @Serial[0]);
  Equal(8, Length(AnsiString(PAnsiChar(@Serial[0]))), 'serial number length');
{$IFDEF TOLLRDR_CPC}
  Equal(TOLLRDR_CARD_CPC, Kind, 'card type');
  Equal(0, read_cpc_mf(Handle, @IssueId[0], @AppNo[0], @Byte16, @Bytes17[0], @Bytes21[0],
    @Sf2Byte0, @Sf2Byte1), 'read_cpc_mf');
  Equal(0, SelectDF(Handle), 'SelectDF');
  Data[0] := $11; Data[1] := $22; Data[2] := $33; Data[3] := $44;
  FillChar(Back, SizeOf(Back), 0);
  Equal(0, write_cpc_exfile(Handle, 2, @Data[0], 4), 'write_cpc_exfile');
  Equal(0, read_cpc_exfile(Handle, 2, @Back[0], 4), 'read_cpc_exfile');
  Check(CompareMem(@Data[0], @Back[0], 4), 'ex-file read back');
{$ENDIF}
{$IFDEF TOLLRDR_M1}
  Equal(TOLLRDR_CARD_M1, Kind, 'card type');
  Equal(0, JT_LoadKey(Handle, 0, 1, 'FFFFFFFFFFFF'), 'JT_LoadKey');
  Equal(0, JT_WriteBlock(Handle, 0, 5, '00112233445566778899AABBCCDDEEFF'), 'JT_WriteBlock');
  FillChar(Block, SizeOf(Block), 0);
  Equal(0, JT_ReadBlock(Handle, 0, 5, @Block[0]), 'JT_ReadBlock');
  EqualText('00112233445566778899AABBCCDDEEFF', AnsiString(PAnsiChar(@Block[0])), 'block 5 read back');
{$ENDIF}
  Equal(0, JT_CloseCard(Handle), 'JT_CloseCard');
end;

var
  Handle, Length_: Integer;
  HardwareId, Version: array[0..63] of AnsiChar;
  Reply: array of Byte;
begin
  Passed := 0;
  Failed := 0;
  Texts;
  Handle := JT_OpenReader(0, 'COM1');
  Check(Handle > 0, Format('JT_OpenReader gives a handle (%d)', [Handle]));
  if Handle > 0 then
  begin
    Equal(0, JT_ReaderVersion(Handle, @HardwareId[0], SizeOf(HardwareId), @Version[0],
      SizeOf(Version)), 'JT_ReaderVersion');
    EqualText('KMT_SIMR_V1.0.0', AnsiString(PAnsiChar(@HardwareId[0])), 'hardware id');
    Equal(0, JT_LEDDisplay(Handle, TOLLRDR_LED_ON, TOLLRDR_LED_OFF, TOLLRDR_LED_FLASH),
      'JT_LEDDisplay');
    Equal(TOLLRDR_RED_LED_WRONG, JT_LEDDisplay(Handle, 4, TOLLRDR_LED_OFF, TOLLRDR_LED_OFF),
      'an invalid red LED value');
    Equal(TOLLRDR_RED_LED_WRONG, JT_GetLastError(Handle), 'its last error');
    CardWork(Handle);
    { A command text that is not whole bytes of hex is refused: -1000, an
      empty reply of length 0. }
    SetLength(Reply, TOLLRDR_REPLY_TEXT_SIZE);
    Length_ := 7;
    Equal(TOLLRDR_BAD_ARGUMENT, JT_CPUCommand(Handle, '008400000', 9, @Reply[0], Length_),
      'an odd command text');
    Equal(0, Length_, 'its reply length');
    Equal(0, JT_CloseReader(Handle), 'JT_CloseReader');
    Equal(TOLLRDR_BAD_ARGUMENT, JT_GetLastError(Handle), 'the handle is closed');
  end;
  WriteLn(Format('%d passed, %d failed', [Passed, Failed]));
  Halt(Failed);
end.
