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
            reader.SelectDF();
            reader.SamReset(2);
            reader.PsamStartUp();
            reader.CardExtendAuth();
            reader.CardExtendAuth2();
            var record = new byte[] { 0xAA, 0x55, 0x00, 0x10, 0x02, 0x03 };
            reader.WriteTraceFile(16, record);
            Equal(BitConverter.ToString(record), BitConverter.ToString(reader.ReadTraceFile(16, record.Length)),
                  "trace file read back");
            string reply = reader.CpuCommand("0084000008");  // GET CHALLENGE, 8 bytes
            Check(reply.Length == 20 && reply.EndsWith("9000"), "challenge and 9000: " + reply);
            reader.CloseCard();
        }
#endif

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
