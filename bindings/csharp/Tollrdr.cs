// Tollrdr.cs - C# binding of the toll-lane reader library.
//
// One file to add to a lane program: the P/Invoke declarations of every
// exported function (NativeMethods), the interface codes, and a small Reader
// class that opens a reader, makes the calls a lane program needs, turns
// failures into ReaderException and closes the reader on Dispose.
//
// The library comes in two variants, each its own DLL (shared object on
// Linux). Compile this file with exactly one of the symbols TOLLRDR_M1
// (tollrdr_m1.dll: MIFARE Classic blocks) or TOLLRDR_CPC (tollrdr_cpc.dll:
// pass-card files and authentication) defined, e.g.
// <DefineConstants>TOLLRDR_CPC</DefineConstants> in the project file or
// "mcs -define:TOLLRDR_CPC". The DLL, and the configuration files it reads
// ("TOLVCOMM.INI", "CardTune.ini"), go next to the program on Windows. The
// DLLs are 32-bit (x86): the program must run as a 32-bit process there
// (PlatformTarget x86). On Linux the same declarations load
// libtollrdr_m1.so / libtollrdr_cpc.so, which read "tolvcomm.ini" from the
// working directory.
//
// Calling convention: the Windows DLLs use stdcall, which every declaration
// states (on 64-bit processes there is only one convention and it is
// ignored). Texts the library reads (port names, hex texts) are ANSI
// strings; everything the library writes comes back through byte buffers of
// the documented sizes. The status texts of JT_GetStatusMsg are GBK: they
// are decoded through code page 936 (built into .NET Framework; on mono it
// needs the I18N.CJK assembly, on .NET Core and later the package
// System.Text.Encoding.CodePages, which is registered here when present).
//
// Threads: the library may be called from any thread; calls on one reader
// take turns. A Reader object may be shared between threads; Dispose it
// once, after the other threads are done with it. A Reader that is never
// disposed is closed when the collector finalizes its ReaderHandle, so its
// port is given back (later than Dispose would: dispose readers).
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Tollrdr
{
    /// <summary>The exported functions of the library, as declared in tollrdr.h.</summary>
    public static class NativeMethods
    {
#if TOLLRDR_M1 && TOLLRDR_CPC
#error Define only one of TOLLRDR_M1 and TOLLRDR_CPC.
#elif TOLLRDR_M1
        public const string Library = "tollrdr_m1";
#elif TOLLRDR_CPC
        public const string Library = "tollrdr_cpc";
#else
#error Define TOLLRDR_M1 or TOLLRDR_CPC: the variant of the library this program uses.
#endif

        private const CallingConvention Call = CallingConvention.StdCall;
        private const CharSet Ansi = CharSet.Ansi;

        // ---- Reader session and device (both variants)

        [DllImport(Library, CallingConvention = Call, CharSet = Ansi, ExactSpelling = true,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int JT_OpenReader(int nMode, string sParas1);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int JT_CloseReader(int nHandle);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int JT_ReaderVersion(int nHandle, byte[] HardwareId, int iRHardwareId,
                                                  byte[] sReaderVersion, int iRVerMaxLength);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int JT_GetStatus(int iHandle, out int pStatusCode);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int JT_ResetRF(int nHandle);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int JT_SelectRWUnit(int nHandle, byte Unit);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int JT_SetScanRWUnits(int nHandle, byte Units);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int JT_LEDDisplay(int nHandle, byte cRed, byte cGreen, byte cBlue);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int JT_AudioControl(int nHandle, byte cTimes, byte cVoice);

        // ---- Card and SAM (both variants)

        /// <summary>sPhysicalCardNo: at least 9 bytes (8 hex characters and a NUL).</summary>
        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int JT_OpenCard(int nHandle, out int pCardPlace, byte[] sPhysicalCardNo);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int JT_CloseCard(int nHandle);

        /// <summary>pReply: ReplyTextSize bytes; receives hex text and a NUL.</summary>
        [DllImport(Library, CallingConvention = Call, CharSet = Ansi, ExactSpelling = true,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int JT_CPUCommand(int nHandle, string pCommand, int iLenCmd, byte[] pReply,
                                               out int piLenRep);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int JT_SamReset(int nHandle, int iSockID, int iProtocolType);

        [DllImport(Library, CallingConvention = Call, CharSet = Ansi, ExactSpelling = true,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int JT_SamCommand(int nHandle, int iSockID, string pCommand, int iLenCmd,
                                               byte[] pReply, out int piLenRep);

        // ---- No reader needed (both variants)

        /// <summary>sStatusMsg receives GBK bytes and a NUL (see Gbk).</summary>
        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int JT_GetStatusMsg(int nStatusCode, byte[] sStatusMsg, int nStatusMsgLen);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int JT_GetLastError(int nHandle);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int JT_GetVersion(byte[] sVersion, int nVerLen);

        [DllImport(Library, CallingConvention = Call, CharSet = Ansi, ExactSpelling = true,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int JT_SetInitPPS(int nHandle, string sPPS);

        [DllImport(Library, CallingConvention = Call, CharSet = Ansi, ExactSpelling = true,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int JT_SetInitTimeOut(int nHandle, string sTimeOut);

        /// <summary>TOLLRDR_REPLY_TEXT_SIZE of tollrdr.h: the largest reply text of JT_CPUCommand /
        /// JT_SamCommand, with its NUL (a test holds the two equal).</summary>
        public const int ReplyTextSize = 2 * 8192 + 1;

#if TOLLRDR_M1
        // ---- M1 variant: MIFARE Classic blocks

        [DllImport(Library, CallingConvention = Call, CharSet = Ansi, ExactSpelling = true,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int JT_LoadKey(int nHandle, int iKeyType, int nSec, string sData);

        /// <summary>DataBlock: 33 bytes (32 hex characters and a NUL).</summary>
        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int JT_ReadBlock(int nHandle, int nKeyType, int BlockNo, byte[] DataBlock);

        [DllImport(Library, CallingConvention = Call, CharSet = Ansi, ExactSpelling = true,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int JT_WriteBlock(int nHandle, int nKeyType, int BlockNo, string DataBlock);
#endif

#if TOLLRDR_CPC
        // ---- CPC variant: card files

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int JT_ReadFile(int nHandle, int iFileId, int iValue, int iPosition,
                                             int iBlockCount, byte[] pData);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int JT_WriteFile(int nHandle, int iFileId, int iValue, int iPosition,
                                              int iBlockCount, byte[] pData);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int ReadCardFile(int nHandle, int iReserved, byte[] pMaid, int iPosition,
                                              int iBlockCount, out byte pCountOut, byte[] pData);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int WriteCardFile(int nHandle, int iReserved, byte[] pMaid, int iPosition,
                                               byte[] pData, int iBlockCount, out byte pCountOut);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int SelectMF(int nHandle);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int SelectDF(int nHandle);

        // ---- CPC variant: pass card

        /// <summary>pIssueId and pCardAppNo: 8 bytes; pBytes17 and pBytes21: 4 bytes.</summary>
        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int read_cpc_mf(int nHandle, byte[] pIssueId, byte[] pCardAppNo,
                                             out byte pByte16, byte[] pBytes17, byte[] pBytes21,
                                             out byte pSf2Byte0, out byte pSf2Byte1);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int cpc_switchrs(int nHandle, int iValue);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int read_cpc_exfile(int nHandle, int iOffset, byte[] pBuf, int iLength);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int write_cpc_exfile(int nHandle, int iOffset, byte[] pData, int iLength);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int read_cpc_tracefile(int nHandle, int iOffset, byte[] pBuf, int iLength);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int write_cpc_tracefile(int nHandle, int iOffset, byte[] pData, int iLength);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int read_cpc_ef03(int nHandle, int iOffset, byte[] pBuf, int iLength);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int write_cpc_ef03(int nHandle, int iOffset, byte[] pData, int iLength);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int read_cpc_feeinfo(int nHandle, int iOffset, byte[] pBuf, int iLength);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int write_cpc_feeinfo(int nHandle, int iOffset, byte[] pData, int iLength);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int set_cpc_clear(int nHandle);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int psamStartUp(int nHandle);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int card_extend_auth(int nHandle);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int card_extend_auth2(int nHandle);

        // Windows only: the library's own card steps, for an outside crypto module.
        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int JT_DOpenCard(int nHandle, byte[] pSerial, out int piSerialLen);

        [DllImport(Library, CallingConvention = Call, ExactSpelling = true)]
        public static extern int JT_DCloseCard(int nHandle);
#endif
    }

    /// <summary>The interface codes the JT_ functions return.</summary>
    public static class InterfaceCode
    {
        public const int Ok = 0;
        public const int NoCard = -1;
        public const int OpenCardFailed = -2;
        public const int CloseCardFailed = -3;
        public const int DeviceNoResponse = -100;
        public const int BadArgument = -1000;
        public const int DeviceOccupied = -1001;
        public const int DeviceOpenFailed = -1002;
        public const int RedLedWrong = -1003;
        public const int GreenLedWrong = -1004;
        public const int BlueLedWrong = -1005;
        public const int OtherError = -2000;
    }

    /// <summary>Card types of JT_OpenCard.</summary>
    public enum CardType
    {
        UntypedCpu = 0,
        M1 = 1,
        Cpc = 2,
        CpuFirst = 3,
        CpuSecond = 4,
        M1Other = 6,
    }

    /// <summary>LED values of JT_LEDDisplay.</summary>
    public enum Led : byte
    {
        On = 1,
        Off = 2,
        Flash = 3,
        Keep = 5,
    }

    /// <summary>The GBK texts of the library, through code page 936.</summary>
    public static class Gbk
    {
        private static readonly Lazy<Encoding> encoding = new Lazy<Encoding>(Find);

        public static Encoding Encoding
        {
            get { return encoding.Value; }
        }

        /// <summary>The NUL-terminated text at the start of a buffer.</summary>
        public static string Decode(byte[] buffer)
        {
            return Encoding.GetString(buffer, 0, TextLength(buffer));
        }

        internal static int TextLength(byte[] buffer)
        {
            int n = Array.IndexOf(buffer, (byte)0);
            return n < 0 ? buffer.Length : n;
        }

        private static Encoding Find()
        {
            try
            {
                return Encoding.GetEncoding(936);
            }
            catch (NotSupportedException)
            {
            }
            catch (ArgumentException)
            {
            }
            // .NET Core and later: the code pages come from a package.
            Type provider = Type.GetType(
                "System.Text.CodePagesEncodingProvider, System.Text.Encoding.CodePages");
            object instance = provider == null ? null : provider.GetProperty("Instance").GetValue(null, null);
            if (instance is EncodingProvider)
            {
                Encoding.RegisterProvider((EncodingProvider)instance);
                return Encoding.GetEncoding(936);
            }
            throw new NotSupportedException(
                "code page 936 (GBK) is not available: on mono install I18N.CJK, " +
                "on .NET Core reference System.Text.Encoding.CodePages");
        }
    }

    /// <summary>A call that failed: its code, the reader's raw code behind it and the code's text.</summary>
    public class ReaderException : Exception
    {
        public ReaderException(string call, int code, int lastError, string text)
            : base(string.Format("{0}: {1} ({2}), raw code {3} ({4})", call, code, text, lastError,
                                 CodeMeanings.Reason(code, lastError, call)))
        {
            Call = call;
            Code = code;
            LastError = lastError;
            Reason = CodeMeanings.Reason(code, lastError, call);
        }

        /// <summary>What the numbers mean, in words ("no response from the reader in time",
        /// "status word 6A82: file not found"), from the one table of meanings.</summary>
        public string Reason { get; private set; }

        /// <summary>The function that failed.</summary>
        public string Call { get; private set; }
        /// <summary>Its return code: an interface code, or a CPC card result.</summary>
        public int Code { get; private set; }
        /// <summary>
        /// The failing call's own raw code: the reader's or the link's code behind an
        /// interface code (what JT_GetLastError gives right after the call), or the
        /// returned code itself when the call recorded none (a refusal before anything was
        /// sent, a CPC card result).
        /// </summary>
        public int LastError { get; private set; }
    }

    /// <summary>The card JT_OpenCard found.</summary>
    public sealed class Card
    {
        internal Card(CardType type, string serial)
        {
            Type = type;
            Serial = serial;
        }

        public CardType Type { get; private set; }
        /// <summary>The serial number, 8 hex characters.</summary>
        public string Serial { get; private set; }
    }

    /// <summary>What JT_ReaderVersion reports.</summary>
    public sealed class ReaderVersion
    {
        internal ReaderVersion(string hardwareId, string interfaceVersion)
        {
            HardwareId = hardwareId;
            InterfaceVersion = interfaceVersion;
        }

        /// <summary>The reader's identification, "KMT_..._V...".</summary>
        public string HardwareId { get; private set; }
        /// <summary>The interface version, "KMTAPI_V...".</summary>
        public string InterfaceVersion { get; private set; }
    }

    /// <summary>
    /// A reader handle that is closed (JT_CloseReader) when it is disposed or, failing
    /// that, when the collector finalizes it: a Reader that is never disposed still gives
    /// its port back.
    /// </summary>
    public sealed class ReaderHandle : SafeHandle
    {
        public ReaderHandle(int handle) : base(IntPtr.Zero, true)
        {
            SetHandle(new IntPtr(handle));
        }

        public override bool IsInvalid
        {
            get { return handle.ToInt64() <= 0; }
        }

        /// <summary>The handle number for NativeMethods calls.</summary>
        public int Value
        {
            get { return (int)handle.ToInt64(); }
        }

        protected override bool ReleaseHandle()
        {
            NativeMethods.JT_CloseReader((int)handle.ToInt64());
            return true;
        }
    }

    /// <summary>The pass card's identity and short file 2, as read_cpc_mf reads them.</summary>
    public sealed class CpcIdentity
    {
        internal CpcIdentity(byte[] issuerId, byte[] applicationNumber, byte byte16, byte[] bytes17,
                             byte[] bytes21, byte sf2Byte0, byte sf2Byte1)
        {
            IssuerId = issuerId;
            ApplicationNumber = applicationNumber;
            Byte16 = byte16;
            Bytes17 = bytes17;
            Bytes21 = bytes21;
            Sf2Byte0 = sf2Byte0;
            Sf2Byte1 = sf2Byte1;
        }

        /// <summary>Issuer identification, 8 bytes.</summary>
        public byte[] IssuerId { get; private set; }
        /// <summary>Application (card) number, 8 bytes.</summary>
        public byte[] ApplicationNumber { get; private set; }
        /// <summary>Byte 16 of the identity.</summary>
        public byte Byte16 { get; private set; }
        /// <summary>Bytes 17 to 20 of the identity.</summary>
        public byte[] Bytes17 { get; private set; }
        /// <summary>Bytes 21 to 24 of the identity.</summary>
        public byte[] Bytes21 { get; private set; }
        /// <summary>The two bytes of short file 2.</summary>
        public byte Sf2Byte0 { get; private set; }
        public byte Sf2Byte1 { get; private set; }
    }

    /// <summary>One open reader. Closed by Dispose (a using block), or by the collector.</summary>
    public sealed class Reader : IDisposable
    {
        private readonly ReaderHandle handle;

        /// <summary>Opens the reader on a configured port name, e.g. "COM1".</summary>
        public Reader(string port)
        {
            if (port == null) throw new ArgumentNullException("port");
            int h = NativeMethods.JT_OpenReader(0, port);
            if (h <= 0) throw new ReaderException("JT_OpenReader", h, h, StatusMessage(h));
            handle = new ReaderHandle(h);
        }

        /// <summary>The handle for NativeMethods calls; 0 once disposed.</summary>
        public int Handle
        {
            get { return handle.IsClosed ? 0 : handle.Value; }
        }

        /// <summary>The library's version, "DLL_KMT_V...".</summary>
        public static string LibraryVersion
        {
            get
            {
                var text = new byte[100];
                NativeMethods.JT_GetVersion(text, text.Length);
                return Ascii(text);
            }
        }

        /// <summary>The text of an interface code (GBK in the library).</summary>
        public static string StatusMessage(int code)
        {
            var text = new byte[64];
            NativeMethods.JT_GetStatusMsg(code, text, text.Length);
            return Gbk.Decode(text);
        }

        /// <summary>The raw code of this reader's most recent failure.</summary>
        public int LastError
        {
            get { return NativeMethods.JT_GetLastError(Open()); }
        }

        /// <summary>The reader's identification and interface version.</summary>
        public ReaderVersion ReadVersion()
        {
            var hardware = new byte[64];
            var version = new byte[64];
            Check("JT_ReaderVersion",
                  h => NativeMethods.JT_ReaderVersion(h, hardware, hardware.Length, version,
                                                 version.Length));
            return new ReaderVersion(Ascii(hardware), Ascii(version));
        }

        public void ResetRF()
        {
            Check("JT_ResetRF", h => NativeMethods.JT_ResetRF(h));
        }

        public void SelectUnit(byte unit)
        {
            Check("JT_SelectRWUnit", h => NativeMethods.JT_SelectRWUnit(h, unit));
        }

        public void SetScanUnits(byte mask)
        {
            Check("JT_SetScanRWUnits", h => NativeMethods.JT_SetScanRWUnits(h, mask));
        }

        public void Leds(Led red, Led green, Led blue)
        {
            Check("JT_LEDDisplay",
                  h => NativeMethods.JT_LEDDisplay(h, (byte)red, (byte)green, (byte)blue));
        }

        public void Beep(byte times)
        {
            Check("JT_AudioControl", h => NativeMethods.JT_AudioControl(h, times, 0));
        }

        /// <summary>The card in the field, or null when there is none.</summary>
        public Card OpenCard()
        {
            int place;
            var serial = new byte[9];
            int h = Open();
            int before = NativeMethods.JT_GetLastError(h);
            int type = NativeMethods.JT_OpenCard(h, out place, serial);
            if (type == InterfaceCode.NoCard) return null;
            if (type < 0) Fail("JT_OpenCard", h, before, type);
            return new Card((CardType)type, Ascii(serial));
        }

        public void CloseCard()
        {
            Check("JT_CloseCard", h => NativeMethods.JT_CloseCard(h));
        }

        /// <summary>An APDU to the card in hex text; the reply data and status word in hex.</summary>
        public string CpuCommand(string apdu)
        {
            var reply = new byte[NativeMethods.ReplyTextSize];
            int length = 0;
            Check("JT_CPUCommand",
                  h => NativeMethods.JT_CPUCommand(h, apdu, apdu.Length, reply, out length));
            return Ascii(reply);
        }

        public void SamReset(int socket)
        {
            Check("JT_SamReset", h => NativeMethods.JT_SamReset(h, socket, 0));
        }

        /// <summary>An APDU to the SAM in a socket, as CpuCommand.</summary>
        public string SamCommand(int socket, string apdu)
        {
            var reply = new byte[NativeMethods.ReplyTextSize];
            int length = 0;
            Check("JT_SamCommand",
                  h => NativeMethods.JT_SamCommand(h, socket, apdu, apdu.Length, reply, out length));
            return Ascii(reply);
        }

#if TOLLRDR_M1
        /// <summary>Key A (keyB false) or B of a sector, 12 hex characters.</summary>
        public void LoadKey(bool keyB, int sector, string key)
        {
            Check("JT_LoadKey", h => NativeMethods.JT_LoadKey(h, keyB ? 1 : 0, sector, key));
        }

        /// <summary>One block as 32 hex characters.</summary>
        public string ReadBlock(bool keyB, int block)
        {
            var data = new byte[33];
            Check("JT_ReadBlock", h => NativeMethods.JT_ReadBlock(h, keyB ? 1 : 0, block, data));
            return Ascii(data);
        }

        public void WriteBlock(bool keyB, int block, string data)
        {
            Check("JT_WriteBlock", h => NativeMethods.JT_WriteBlock(h, keyB ? 1 : 0, block, data));
        }
#endif

#if TOLLRDR_CPC
        /// <summary>The pass card's identity and the two bytes of its short file 2.</summary>
        public CpcIdentity ReadCpcMf()
        {
            var issuerId = new byte[8];
            var applicationNumber = new byte[8];
            var bytes17 = new byte[4];
            var bytes21 = new byte[4];
            byte byte16, sf2Byte0, sf2Byte1;
            CheckCard("read_cpc_mf",
                      NativeMethods.read_cpc_mf(Open(), issuerId, applicationNumber, out byte16,
                                                bytes17, bytes21, out sf2Byte0, out sf2Byte1));
            return new CpcIdentity(issuerId, applicationNumber, byte16, bytes17, bytes21, sf2Byte0,
                                   sf2Byte1);
        }

        /// <summary>The issuer id and application number only (ReadCpcMf() has every field).</summary>
        public void ReadCpcMf(out byte[] issuerId, out byte[] applicationNumber)
        {
            CpcIdentity identity = ReadCpcMf();
            issuerId = identity.IssuerId;
            applicationNumber = identity.ApplicationNumber;
        }

        /// <summary>Writes the low byte of value to byte 1 of short file 2.</summary>
        public void CpcSwitchRs(int value)
        {
            CheckCard("cpc_switchrs", NativeMethods.cpc_switchrs(Open(), value));
        }

        /// <summary>Clears the trace and fee-information files.</summary>
        public void ClearCpc()
        {
            CheckCard("set_cpc_clear", NativeMethods.set_cpc_clear(Open()));
        }

        /// <summary>length bytes of the ex-file 0xEF01 from offset.</summary>
        public byte[] ReadExFile(int offset, int length)
        {
            var data = new byte[length];
            CheckCard("read_cpc_exfile", NativeMethods.read_cpc_exfile(Open(), offset, data, length));
            return data;
        }

        public void WriteExFile(int offset, byte[] data)
        {
            CheckCard("write_cpc_exfile",
                      NativeMethods.write_cpc_exfile(Open(), offset, data, data.Length));
        }

        /// <summary>length bytes of the file 0xEF03 from offset.</summary>
        public byte[] ReadEf03(int offset, int length)
        {
            var data = new byte[length];
            CheckCard("read_cpc_ef03", NativeMethods.read_cpc_ef03(Open(), offset, data, length));
            return data;
        }

        public void WriteEf03(int offset, byte[] data)
        {
            CheckCard("write_cpc_ef03", NativeMethods.write_cpc_ef03(Open(), offset, data, data.Length));
        }

        /// <summary>length bytes of the fee-information file 0xEF04 from offset.</summary>
        public byte[] ReadFeeInfo(int offset, int length)
        {
            var data = new byte[length];
            CheckCard("read_cpc_feeinfo", NativeMethods.read_cpc_feeinfo(Open(), offset, data, length));
            return data;
        }

        public void WriteFeeInfo(int offset, byte[] data)
        {
            CheckCard("write_cpc_feeinfo",
                      NativeMethods.write_cpc_feeinfo(Open(), offset, data, data.Length));
        }

        /// <summary>Selects the master file 3F00 (SelectMF) or the application directory DF01.</summary>
        public void SelectMF()
        {
            CheckCard("SelectMF", NativeMethods.SelectMF(Open()));
        }

        public void SelectDF()
        {
            CheckCard("SelectDF", NativeMethods.SelectDF(Open()));
        }

        public void PsamStartUp()
        {
            CheckKeyCard("psamStartUp", NativeMethods.psamStartUp(Open()));
        }

        /// <summary>The pass card's external authentication, computed in the PSAM.</summary>
        public void CardExtendAuth()
        {
            CheckCard("card_extend_auth", NativeMethods.card_extend_auth(Open()));
        }

        /// <summary>The same, derived in software from the root key of "cpckeys.ini".</summary>
        public void CardExtendAuth2()
        {
            CheckKeyCard("card_extend_auth2", NativeMethods.card_extend_auth2(Open()));
        }

        public byte[] ReadTraceFile(int offset, int length)
        {
            var data = new byte[length];
            CheckCard("read_cpc_tracefile", NativeMethods.read_cpc_tracefile(Open(), offset, data, length));
            return data;
        }

        public void WriteTraceFile(int offset, byte[] data)
        {
            CheckCard("write_cpc_tracefile",
                      NativeMethods.write_cpc_tracefile(Open(), offset, data, data.Length));
        }
#endif

        /// <summary>Closes the reader; later calls throw ObjectDisposedException.</summary>
        public void Dispose()
        {
            handle.Dispose();
        }

        private int Open()
        {
            if (handle.IsClosed) throw new ObjectDisposedException("Reader");
            return handle.Value;
        }

        // Runs one JT_ call and throws on failure. The exception's raw code is the call's
        // own: the handle's last error when the call recorded one (it changed, or the code
        // is -2000 or -100, which always stand for a recorded reader or link code), else the
        // code itself (a refusal before anything was sent records nothing, and the last
        // error then still holds an earlier call's code).
        private void Check(string call, Func<int, int> invoke)
        {
            int h = Open();
            int before = NativeMethods.JT_GetLastError(h);
            int code = invoke(h);
            if (code != InterfaceCode.Ok) Fail(call, h, before, code);
        }

        private static void Fail(string call, int h, int before, int code)
        {
            int after = NativeMethods.JT_GetLastError(h);
            bool recorded = after != before || code == InterfaceCode.OtherError ||
                            code == InterfaceCode.DeviceNoResponse;
            throw new ReaderException(call, code, recorded ? after : code, StatusMessage(code));
        }

        // CPC card results are not interface codes but raw codes themselves (a status word
        // SW1 SW2, a reader or link code, -1), and the card functions record no last error.
        private void CheckCard(string call, int code)
        {
            if (code == 0) return;
            string text;
            if (code > 255) text = string.Format("status word {0:X4}", code);
            else text = "card result " + code;
            throw new ReaderException(call, code, code, text);
        }

        // The same for the calls that read a key from "cpckeys.ini", where -1 means the
        // file was missing or refused.
        private void CheckKeyCard(string call, int code)
        {
            if (code == -1)
                throw new ReaderException(call, code, code,
                                          "card result -1: the key file cpckeys.ini is missing " +
                                          "or refused (it must sit beside the library, be the " +
                                          "lane user's own and be readable by nobody else; the " +
                                          "trace names the reason), or a key is missing in it");
            CheckCard(call, code);
        }

        private static string Ascii(byte[] buffer)
        {
            return Encoding.ASCII.GetString(buffer, 0, Gbk.TextLength(buffer));
        }
    }

    // Looking up the table of meanings (the rows below are generated).
    internal static partial class CodeMeanings
    {
        private static string Find(string kind, string code, int requestCode)
        {
            foreach (string[] row in Rows)
            {
                if (row[0] != kind || row[1] != code) continue;
                if (row[2] == "*") return row[3];
                if (requestCode < 0) continue;
                foreach (string r in row[2].Split(','))
                    if (Convert.ToInt32(r, 16) == requestCode) return row[3];
            }
            return "";
        }

        /// <summary>A status word's meaning ("file not found" for 6A82); "" when unknown.</summary>
        internal static string StatusWord(int sw)
        {
            string hex = (sw & 0xFFFF).ToString("X4");
            foreach (string[] row in Rows)
            {
                if (row[0] != "status") continue;
                bool match = true;
                for (int i = 0; i < 4 && match; i++) match = row[1][i] == 'X' || row[1][i] == hex[i];
                if (match) return row[3];
            }
            return "";
        }

        /// <summary>The request code the exported function sends, or -1.</summary>
        internal static int RequestOf(string call)
        {
            foreach (string[] row in Rows)
                if (row[0] == "call" && row[3] == call) return Convert.ToInt32(row[1], 16);
            return -1;
        }

        /// <summary>The reason of a failure: the status word of a card result, else the raw
        /// code (link code or the reader's return code for the call's request), else the
        /// interface code.</summary>
        internal static string Reason(int code, int lastError, string call)
        {
            if (code >= 0x100 && code <= 0xFFFF)
            {
                string sw = StatusWord(code);
                return "status word " + code.ToString("X4") + (sw.Length > 0 ? ": " + sw : "");
            }
            string link = Find("link", lastError.ToString(), -1);
            if (link.Length > 0) return link;
            link = Find("link", code.ToString(), -1);
            if (link.Length > 0) return link;
            if (lastError > 0 && lastError < 256)
            {
                string reader = Find("reader", lastError.ToString(), RequestOf(call));
                return "the reader's return code" + (reader.Length > 0 ? ": " + reader : "");
            }
            string meaning = Find("interface", code.ToString(), -1);
            return meaning.Length > 0 ? meaning : "reserved";
        }
    }

// ---- generated from tools/meanings/meanings.tsv (cmake/meanings.cmake) ----
    /// <summary>What the library's numbers mean, in words (one table for every language).</summary>
    internal static partial class CodeMeanings
    {
        // kind, code, requests, meaning: see tools/meanings/meanings.tsv.
        internal static readonly string[][] Rows =
        {
            new[] { "interface", "0", "*", "success" },
            new[] { "interface", "-1", "*", "no card" },
            new[] { "interface", "-2", "*", "opening the card failed" },
            new[] { "interface", "-3", "*", "closing the card failed" },
            new[] { "interface", "-100", "*", "device does not respond" },
            new[] { "interface", "-1000", "*", "bad argument or handle not open" },
            new[] { "interface", "-1001", "*", "device occupied: another program holds the port" },
            new[] { "interface", "-1002", "*", "device open failed" },
            new[] { "interface", "-1003", "*", "red LED setting wrong" },
            new[] { "interface", "-1004", "*", "green LED setting wrong" },
            new[] { "interface", "-1005", "*", "blue LED setting wrong" },
            new[] { "interface", "-2000", "*", "other error" },
            new[] { "link", "252", "*", "no response from the reader in time" },
            new[] { "link", "253", "*", "link to the reader not connected" },
            new[] { "reader", "1", "91,92", "a key type the reader does not know" },
            new[] { "reader", "1", "*", "failure" },
            new[] { "reader", "2", "*", "a record whose length the reader does not accept" },
            new[] { "reader", "3", "90,11,28", "no card" },
            new[] { "reader", "3", "*", "no card in the field" },
            new[] { "reader", "4", "91,92", "authentication failed: the key does not match the sector's" },
            new[] { "reader", "6", "91,92", "the card asked for a retry" },
            new[] { "reader", "7", "91,92", "no such block on this card" },
            new[] { "reader", "8", "91,92", "refused by the sector's access bits" },
            new[] { "reader", "25", "90,11,28", "open failed" },
            new[] { "reader", "192", "*", "no SAM in the socket" },
            new[] { "reader", "193", "A7", "the SAM does not answer" },
            new[] { "reader", "197", "90,11", "processor card" },
            new[] { "reader", "199", "90", "other M1 card" },
            new[] { "reader", "255", "*", "the reader is not open" },
            new[] { "status", "9000", "*", "success" },
            new[] { "status", "61XX", "*", "more data to fetch (GET RESPONSE)" },
            new[] { "status", "6281", "*", "part of the data may be corrupted" },
            new[] { "status", "6282", "*", "end of file reached before the bytes asked for" },
            new[] { "status", "63CX", "*", "verification failed (X tries left)" },
            new[] { "status", "6400", "*", "execution error, the card is unchanged" },
            new[] { "status", "6581", "*", "memory failure" },
            new[] { "status", "6700", "*", "wrong length" },
            new[] { "status", "6881", "*", "logical channel not supported" },
            new[] { "status", "6882", "*", "secure messaging not supported" },
            new[] { "status", "6981", "*", "command incompatible with the file structure" },
            new[] { "status", "6982", "*", "security status not satisfied" },
            new[] { "status", "6983", "*", "authentication method blocked" },
            new[] { "status", "6984", "*", "referenced data invalidated" },
            new[] { "status", "6985", "*", "conditions of use not satisfied" },
            new[] { "status", "6986", "*", "command not allowed (no current file)" },
            new[] { "status", "6987", "*", "secure messaging data objects missing" },
            new[] { "status", "6988", "*", "secure messaging data objects incorrect" },
            new[] { "status", "6A80", "*", "incorrect data" },
            new[] { "status", "6A81", "*", "function not supported" },
            new[] { "status", "6A82", "*", "file not found" },
            new[] { "status", "6A83", "*", "record not found" },
            new[] { "status", "6A84", "*", "not enough memory space in the file" },
            new[] { "status", "6A86", "*", "incorrect P1 P2" },
            new[] { "status", "6A88", "*", "referenced data not found" },
            new[] { "status", "6B00", "*", "wrong parameters P1 P2 (offset outside the file)" },
            new[] { "status", "6CXX", "*", "wrong length (XX is the right one)" },
            new[] { "status", "6D00", "*", "instruction not supported" },
            new[] { "status", "6E00", "*", "class not supported" },
            new[] { "status", "6F00", "*", "no precise diagnosis" },
            new[] { "status", "9302", "*", "MAC invalid" },
            new[] { "status", "9303", "*", "application locked for good" },
            new[] { "status", "9401", "*", "insufficient balance" },
            new[] { "status", "9403", "*", "key not found" },
            new[] { "status", "9406", "*", "MAC not available" },
            new[] { "call", "01", "*", "JT_OpenReader" },
            new[] { "call", "02", "*", "JT_ReaderVersion" },
            new[] { "call", "04", "*", "JT_LEDDisplay" },
            new[] { "call", "05", "*", "JT_AudioControl" },
            new[] { "call", "08", "*", "JT_CloseReader" },
            new[] { "call", "90", "*", "JT_OpenCard" },
            new[] { "call", "18", "*", "JT_CloseCard" },
            new[] { "call", "61", "*", "JT_ResetRF" },
            new[] { "call", "62", "*", "JT_SelectRWUnit" },
            new[] { "call", "63", "*", "JT_SetScanRWUnits" },
            new[] { "call", "91", "*", "JT_ReadBlock" },
            new[] { "call", "92", "*", "JT_WriteBlock" },
            new[] { "call", "A5", "*", "JT_CPUCommand" },
            new[] { "call", "A6", "*", "JT_SamCommand" },
            new[] { "call", "A7", "*", "JT_SamReset" },
            new[] { "call", "13", "*", "JT_ReadFile" },
            new[] { "call", "14", "*", "JT_WriteFile" },
            new[] { "call", "13", "*", "ReadCardFile" },
            new[] { "call", "14", "*", "WriteCardFile" },
        };
    }
// ---- end of the generated part ----
}
