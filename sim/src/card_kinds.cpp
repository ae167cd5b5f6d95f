// The registry of card kinds for the program, with the two kinds every
// build has (see card_kinds.h).
#include "tollrdr_sim/card_kinds.h"

#include <algorithm>
#include <map>
#include <memory>

#include "tollrdr_sim/processor_card.h"
#include "tollrdr_sim/reader_model.h"

namespace tollrdr::sim {
namespace {

// A function-local map, so registrations in other units may run first.
std::map<std::string, CardKind>& registry() {
    static std::map<std::string, CardKind> kinds;
    return kinds;
}

const CardKindRegistration kNone{"none", "an empty field",
                                 [](ReaderModel& model) { model.removeCard(); }};

// A processor card that answers the open-card request with 197 and has the
// master file and the application directory DF01.
const CardKindRegistration kCpu{
    "cpu", "a processor card with files 3F00 and DF01", [](ReaderModel& model) {
        model.insertCard(std::make_shared<ProcessorCard>(ProcessorCard::kDefaultSerial,
                                                         std::set<uint16_t>{0x3F00, 0xDF01}));
    }};

}  // namespace

CardKindRegistration::CardKindRegistration(std::string name, std::string description,
                                           std::function<void(ReaderModel&)> install) {
    CardKind kind{name, std::move(description), std::move(install)};
    registry()[std::move(name)] = std::move(kind);
}

std::vector<CardKind> cardKinds() {
    std::vector<CardKind> out;
    for (const auto& entry : registry()) out.push_back(entry.second);
    return out;
}

const CardKind* findCardKind(const std::string& name) {
    auto it = registry().find(name);
    return it == registry().end() ? nullptr : &it->second;
}

}  // namespace tollrdr::sim
