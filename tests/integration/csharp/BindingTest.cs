// The C# binding against the built library and the simulator, compiled with
// the variant's symbol (TOLLRDR_M1 or TOLLRDR_CPC) and run by
// run_binding_test.sh in a directory whose tolvcomm.ini maps COM1 to a
// simulated reader (an M1 card, or a pass card and a PSAM with the
// simulator's keys in cpckeys.ini).
//
// Prints one line per check and "N passed, N failed"; the exit code is the
// number of failed checks. Single-threaded.
using System;
using System.Collections.Generic;
using Tollrdr;

namespace Tollrdr.Tests
{
    internal static class BindingTest
    {
        private static int passed;
        private static int failed;

        private static void Check(bool ok, string what)
        {
            if (ok) ++passed;
            else ++failed;
            Console.WriteLine("{0} {1}", ok ? "ok  " : "FAIL", what);
        }

        private static void Equal<T>(T expected, T actual, string what)
        {
            Check(EqualityComparer<T>.Default.Equals(expected, actual),
                  string.Format("{0}: expected {1}, got {2}", what, expected, actual));
        }

        private static void Throws(Action action, int code, int lastError, string what,
                                   string reason = null)
        {
            try
            {
                action();
                Check(false, what + ": no exception");
            }
            catch (ReaderException e)
            {
                Equal(code, e.Code, what + ": code");
                Equal(lastError, e.LastError, what + ": raw code");
                if (reason != null)
                {
                    Equal(reason, e.Reason, what + ": reason");
                    Check(e.Message.EndsWith("(" + reason + ")"), what + ": message " + e.Message);
                }
            }
        }

        // What needs no reader: the version text and the GBK texts, decoded.
        private static void Texts()
        {
            Equal("DLL_KMT_V4.0.0.4", Reader.LibraryVersion, "library version");
            Equal("正常", Reader.StatusMessage(InterfaceCode.Ok), "text of 0");
            Equal("红色灯设置错误", Reader.StatusMessage(InterfaceCode.RedLedWrong), "text of -1003");
            Equal("传入参数错误", Reader.StatusMessage(InterfaceCode.BadArgument), "text of -1000");
            Equal("预留", Reader.StatusMessage(12345), "text of an unknown code");
        }

        // The session calls both variants share; the reader is closed by Dispose.
        private static int Session(Action<Reader> cardWork)
        {
            int handle;
            using (var reader = new Reader("COM1"))
            {
                handle = reader.Handle;
                Check(handle > 0, "JT_OpenReader gives a handle");
                ReaderVersion v = reader.ReadVersion();
                Equal("KMT_SIMR_V1.0.0", v.HardwareId, "hardware id");
                Equal("KMTAPI_V2.0", v.InterfaceVersion, "interface version");
                reader.Leds(Led.On, Led.Off, Led.Flash);
                reader.Beep(2);
                Throws(() => reader.Leds((Led)4, Led.Off, Led.Off), InterfaceCode.RedLedWrong,
                       InterfaceCode.RedLedWrong, "invalid red LED value");
                cardWork(reader);
            }
            Equal(InterfaceCode.BadArgument, NativeMethods.JT_GetLastError(handle),
                  "the handle is closed after Dispose");
            return handle;
        }

#if TOLLRDR_M1
        private static void CardWork(Reader reader)
        {
            Card card = reader.OpenCard();
            Check(card != null, "an M1 card is in the field");
            if (card == null) return;
            Equal(CardType.M1, card.Type, "card type");
            Equal(8, card.Serial.Length, "serial number length");
            reader.LoadKey(false, 1, "FFFFFFFFFFFF");
            const string data = "00112233445566778899AABBCCDDEEFF";
            reader.WriteBlock(false, 5, data);
            Equal(data, reader.ReadBlock(false, 5), "block 5 read back");
            // Key B of sector 2 was never loaded: the reader refuses the read.
            reader.LoadKey(true, 2, "A0A1A2A3A4A5");
            Throws(() => reader.ReadBlock(true, 8), InterfaceCode.OtherError, 4, "read with a wrong key",
                   "the reader's return code: authentication failed: the key does not match the sector's");
            // A refused key records no last error (4 stays there): the exception's raw code is
            // the refusal's own.
            Throws(() => reader.LoadKey(false, 1, "FFFF"), InterfaceCode.BadArgument,
                   InterfaceCode.BadArgument, "a short key after a failed read");
            Equal(4, reader.LastError, "the last error after the refused key");
            reader.CloseCard();
        }
#endif

#if TOLLRDR_CPC
        private static void CardWork(Reader reader)
        {
            Card card = reader.OpenCard();
            Check(card != null, "a pass card is in the field");
            if (card == null) return;
            Equal(CardType.Cpc, card.Type, "card type");
            byte[] issuer, appNo;
            reader.ReadCpcMf(out issuer, out appNo);
            Check(Array.Exists(appNo, b => b != 0), "application number read");
            CpcIdentity id = reader.ReadCpcMf();
            Equal(BitConverter.ToString(appNo), BitConverter.ToString(id.ApplicationNumber),
                  "ReadCpcMf gives the same application number");
            Equal(4, id.Bytes17.Length, "bytes 17-20");
            Equal(4, id.Bytes21.Length, "bytes 21-24");
            reader.CpcSwitchRs(0x5A);
            Equal((byte)0x5A, reader.ReadCpcMf().Sf2Byte1, "short file 2 byte 1 after cpc_switchrs");
            reader.SelectDF();
            reader.SamReset(2);
            reader.PsamStartUp();
            reader.CardExtendAuth();
            reader.CardExtendAuth2();
            var record = new byte[] { 0xAA, 0x55, 0x00, 0x10, 0x02, 0x03 };
            reader.WriteTraceFile(16, record);
            Equal(BitConverter.ToString(record), BitConverter.ToString(reader.ReadTraceFile(16, record.Length)),
                  "trace file read back");
            var bytes = new byte[] { 0x11, 0x22, 0x33, 0x44 };
            reader.SelectDF();
            reader.WriteExFile(2, bytes);
            Equal(BitConverter.ToString(bytes), BitConverter.ToString(reader.ReadExFile(2, 4)),
                  "ex-file read back");
            reader.WriteEf03(0, bytes);
            Equal(BitConverter.ToString(bytes), BitConverter.ToString(reader.ReadEf03(0, 4)),
                  "EF03 read back");
            reader.WriteFeeInfo(8, bytes);
            Equal(BitConverter.ToString(bytes), BitConverter.ToString(reader.ReadFeeInfo(8, 4)),
                  "fee file read back");
            // A refused range records no last error: the raw code is the call's own -1, not
            // the -1003 of the LED call before it.
            Throws(() => reader.Leds((Led)4, Led.Off, Led.Off), InterfaceCode.RedLedWrong,
                   InterfaceCode.RedLedWrong, "invalid red LED value");
            Throws(() => reader.ReadExFile(0x8000, 4), -1, -1, "ex-file read past its range");
            // Without the key file the start-up fails with -1, and the exception says why.
            System.IO.File.Move("cpckeys.ini", "cpckeys.ini.away");
            try
            {
                reader.PsamStartUp();
                Check(false, "psamStartUp without a key file: no exception");
            }
            catch (ReaderException e)
            {
                Equal(-1, e.Code, "psamStartUp without a key file");
                Check(e.Message.Contains("cpckeys.ini"), "the message names the key file: " + e.Message);
            }
            System.IO.File.Move("cpckeys.ini.away", "cpckeys.ini");
            reader.PsamStartUp();
            string reply = reader.CpuCommand("0084000008");  // GET CHALLENGE, 8 bytes
            Check(reply.Length == 20 && reply.EndsWith("9000"), "challenge and 9000: " + reply);
            reader.CloseCard();
        }
#endif

        // Opens a reader and drops it without Dispose. Not inlined, so that nothing of it
        // stays reachable from Main's frame.
        [System.Runtime.CompilerServices.MethodImpl(
            System.Runtime.CompilerServices.MethodImplOptions.NoInlining)]
        private static int Forget()
        {
            return new Reader("COM1").Handle;
        }

        private static int Main()
        {
            Texts();
            try
            {
                Session(CardWork);
            }
            catch (ReaderException e)
            {
                Check(false, e.Message);
            }
            // The same port again: the handle number was given back.
            using (var again = new Reader("COM1"))
                Equal(1, again.Handle, "the next open reuses the handle");
            // A reader left to the collector gives its port back: the next open gets the port
            // (a second handle on a held port is refused with -1001) and the same number.
            int forgotten = Forget();
            GC.Collect();
            GC.WaitForPendingFinalizers();
            Equal(InterfaceCode.BadArgument, NativeMethods.JT_GetLastError(forgotten),
                  "the collected reader's handle is closed");
            using (var after = new Reader("COM1"))
                Equal(forgotten, after.Handle, "the port of a collected reader opens again");
            var closed = new Reader("COM1");
            closed.Dispose();
            closed.Dispose();
            try
            {
                closed.Beep(1);
                Check(false, "a disposed reader refuses calls");
            }
            catch (ObjectDisposedException)
            {
                Check(true, "a disposed reader refuses calls");
            }
            Console.WriteLine("{0} passed, {1} failed", passed, failed);
            return failed;
        }
    }
}
