// What the library's numbers mean, in words, from the one table
// tools/meanings/meanings.tsv (turned into C++ by cmake/meanings.cmake; the
// Python package and the C# binding read the same table): interface codes,
// the link client's raw codes, the reader's return codes (some only in
// answer to certain requests) and ISO 7816 status words.
//
// Threads: pure functions over a constant table, callable from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tollrdr::sim::meanings {

// An interface code of the JT_ functions ("no card"); "" for none.
std::string interfaceCode(int code);
// The link client's own raw codes 252 and 253; "" for others.
std::string linkCode(int code);
// A reader's return code in answer to the request `requestCode` (-1 when
// not known: only the rows for any request apply); "" for none.
std::string readerCode(int requestCode, int code);
// The request code an exported function sends ("JT_ReadBlock" -> 0x91),
// or -1.
int requestOfCall(const std::string& call);
// A status word ("file not found" for 6A82, "more data to fetch ..." for
// 61XX); "" for one the table does not know.
std::string statusWord(uint16_t sw);

}  // namespace tollrdr::sim::meanings
