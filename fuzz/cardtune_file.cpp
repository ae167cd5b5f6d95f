// Fuzzes the card-tuning file "cardtune.ini": any text, read by the card
// tuning as the library reads it at reader open.
//
// Checked: the record stays inside its buffer; when it holds parameters it
// is a well-formed card-tuning request (code, length byte counting the
// record without its check bytes, sub-code, 4-byte entries) whose check
// value the simulated reader accepts (an independent CRC); no more entries
// than the length byte can count.
#include <cstdlib>

#include "CardTune.h"
#include "tollrdr_sim/reader_model.h"
#include "work_dir.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    tollrdr::fuzz::enterFreshDirectory();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    tollrdr::fuzz::writeFile("cardtune.ini", data, size, 0644);
    CardTune tune("");
    if (!tune.HasParms()) return 0;
    const int len = tune.CardCmdLen();
    if (len > CardTune::kParamListSize || len < 3 + 4 + 2) std::abort();
    const BYTE* record = tune.CardCmdBuf();
    if (record[0] != 0x9C || record[2] != 0x99) std::abort();
    if (record[1] + 2 != len || (record[1] - 3) % 4 != 0) std::abort();
    if ((record[1] - 3) / 4 > CardTune::kMaxParams) std::abort();
    const tollrdr::sim::Bytes bytes(record, record + len);
    if (!tollrdr::sim::tuningCheckValid(bytes)) std::abort();
    return 0;
}
