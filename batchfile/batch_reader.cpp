/*
 * Turns batch text into a Batch, one top-level member at a time. ReadBatch walks the outer object
 * itself through BatchInput and gives the ValueReader only the text of a name, the import, the
 * batch ID or a single order. ReadOrders repeats this for each array element: take the text, parse
 * it through ReadOrder, release it. The order of steps matters, since a value's offset must be
 * noted before TakeValue moves the cursor and its text used before Release shifts the buffer.
 * Failures leave by exception, so a caller gets a whole Batch or none.
 */
#include "batch_reader.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <simdjson.h>

#include "batch_input.h"
#include "json_position.h"
#include "tavlek/dblink.h"
#include "tavlek/error.h"
#include "tavlek/text.h"
#include "value_reader.h"

namespace tavlek::batchfile {
namespace {

using TavlekDBLink::PelkoImport;
using TavlekDBLink::PelkoItem;
using TavlekDBLink::PelkoItemList;
using TavlekDBLink::PelkoKunde;
using TavlekDBLink::PelkoOrdre;

// Each member names the record field it is stored in, so that an integer
// the field cannot hold is refused and a text it does not keep whole is a
// warning; the dates become day numbers, RabattFaktor a product, and Notat
// is never stored.

const std::array<Member<PelkoImport>, 4> kImportMembers = {{
    {"IdKode", &PelkoImport::IdKode, StoredField(TavlekDBLink::PELKOIMPORT, "idkode")},
    {"Type", &PelkoImport::Type, StoredField(TavlekDBLink::PELKOIMPORT, "type")},
    {"Merknad", &PelkoImport::Merknad, StoredField(TavlekDBLink::PELKOIMPORT, "merknad")},
    {"DatoOgTid", &PelkoImport::DatoOgTid},
}};

const std::array<Member<PelkoOrdre>, 9> kOrderMembers = {{
    {"OrdreNr", &PelkoOrdre::OrdreNr, StoredField(TavlekDBLink::PELKOORDRE, "ordrenr")},
    {"MedarbNr", &PelkoOrdre::MedarbNr, StoredField(TavlekDBLink::PELKOORDRE, "medarbnr")},
    {"Type", &PelkoOrdre::Type, StoredField(TavlekDBLink::PELKOORDRE, "ordretype")},
    {"AutofaktDate", &PelkoOrdre::AutofaktDate},
    {"StartDate", &PelkoOrdre::StartDate},
    {"EndDate", &PelkoOrdre::EndDate},
    {"KundeOrdreRef", &PelkoOrdre::KundeOrdreRef,
     StoredField(TavlekDBLink::PELKOORDRE, "kundeordreref")},
    {"KundeBestillingsNr", &PelkoOrdre::KundeBestillingsNr,
     StoredField(TavlekDBLink::PELKOORDRE, "kundebestillingsnr")},
    {"KundeProsjektNr", &PelkoOrdre::KundeProsjektNr,
     StoredField(TavlekDBLink::PELKOORDRE, "kundeprosjektnr")},
}};

const std::array<Member<PelkoKunde>, 7> kCustomerMembers = {{
    {"KundeNr", &PelkoKunde::KundeNr, StoredField(TavlekDBLink::PELKOKUNDE, "kundenr")},
    {"Navn", &PelkoKunde::Navn, StoredField(TavlekDBLink::PELKOKUNDE, "navn")},
    {"Adresse1", &PelkoKunde::Adresse1, StoredField(TavlekDBLink::PELKOKUNDE, "adresse1")},
    {"Adresse2", &PelkoKunde::Adresse2, StoredField(TavlekDBLink::PELKOKUNDE, "adresse2")},
    {"PostNr", &PelkoKunde::PostNr, StoredField(TavlekDBLink::PELKOKUNDE, "postnr")},
    {"PostSted", &PelkoKunde::PostSted, StoredField(TavlekDBLink::PELKOKUNDE, "poststed")},
    {"OrgNr", &PelkoKunde::OrgNr, StoredField(TavlekDBLink::PELKOKUNDE, "orgnr")},
}};

// PostType is not listed, since ReadItem reads it as a special member in order to notice when it
// is absent.
const std::array<Member<PelkoItem>, 12> kItemMembers = {{
    {"MedarbNr", &PelkoItem::MedarbNr, StoredField(TavlekDBLink::PELKOITEM, "medarbnr")},
    {"VareNr", &PelkoItem::VareNr, StoredField(TavlekDBLink::PELKOITEM, "varenr")},
    {"PunktNr", &PelkoItem::PunktNr, StoredField(TavlekDBLink::PELKOITEM, "punktnr")},
    {"LagerId", &PelkoItem::LagerId, StoredField(TavlekDBLink::PELKOITEM, "lagerid")},
    {"Antall", &PelkoItem::Antall, StoredField(TavlekDBLink::PELKOITEM, "antall")},
    {"KundeLinjeRef", &PelkoItem::KundeLinjeRef,
     StoredField(TavlekDBLink::PELKOITEM, "kundelinjeref")},
    {"Beskrivelse", &PelkoItem::Beskrivelse, StoredField(TavlekDBLink::PELKOITEM, "beskrivelse")},
    {"Enhet", &PelkoItem::Enhet, StoredField(TavlekDBLink::PELKOITEM, "enhet")},
    {"Pris", &PelkoItem::Pris, StoredField(TavlekDBLink::PELKOITEM, "pris")},
    {"RabattFaktor", &PelkoItem::RabattFaktor},
    {"Dato", &PelkoItem::Dato},
    {"Notat", &PelkoItem::Notat},
}};

// Reads one line into item, which holds the constructor's post type until
// the member gives the real one.
void ReadItem(ValueReader& reader, ondemand::value& value, const JsonPath& path, PelkoItem& item) {
    // Noted before ReadObject goes through the value, so that a missing PostType is reported at
    // the start of the line's object, there being no token of its own to point to.
    const char* at = reader.Token(value, path).data();
    bool postType = false;
    reader.ReadObject(value, path, kItemMembers, item, SpecialMembers<1>{"PostType"},
                      [&](std::size_t, ondemand::value& member, const JsonPath& memberPath) {
                          item.PostType = reader.ReadPostType(member, memberPath);
                          postType = true;
                      });
    if (!postType) {
        reader.Fail(at, path, "missing member PostType");
    }
}

// The lines of one order as the map holds them. They live side by side in
// one block that their pointers share: a line costs no allocation and no
// control block of its own, some 30 bytes less per line.
PelkoItemList ShareLines(std::vector<PelkoItem>&& lines) {
    auto block = std::make_shared<std::vector<PelkoItem>>(std::move(lines));
    // Done before the loop takes addresses, because shrinking may move the lines. From then on the
    // vector must not grow or shrink.
    block->shrink_to_fit();
    PelkoItemList list;
    list.reserve(block->size());
    for (PelkoItem& item : *block) {
        // The pointer shares ownership of the whole block but points at one line, so the block
        // lives until the last pointer to one of its lines is gone. An order without lines gives
        // an empty list, and its block is freed on return.
        list.emplace_back(block, &item);
    }
    return list;
}

// Reads one order and adds it with its lines to the batch: the lines of an
// order equal to one read before go after that order's lines.
void ReadOrder(ValueReader& reader, ondemand::value& value, const JsonPath& path, Batch& batch) {
    // Order and lines stay local until the whole object has been read, so an order that fails
    // halfway never reaches the batch.
    auto order = std::make_shared<PelkoOrdre>();
    std::vector<PelkoItem> lines;
    reader.ReadObject(
        value, path, kOrderMembers, *order, SpecialMembers<2>{"Kunde", "Items"},
        [&](std::size_t special, ondemand::value& member, const JsonPath& memberPath) {
            // special is the index in the list of SpecialMembers: 0 is Kunde, 1 is Items.
            if (special == 0) {
                if (reader.Token(member, memberPath) == "null") {
                    bool null = false;
                    // The token already shows a null; the call lets Check see a parser error at
                    // this value. order->Kunde keeps what the constructor gave it.
                    reader.Check(member.is_null().get(null), memberPath);
                    return;
                }
                auto customer = std::make_shared<PelkoKunde>();
                reader.ReadObject(member, memberPath, kCustomerMembers, *customer);
                order->Kunde = std::move(customer);
                return;
            }
            std::size_t index = 0;
            for (auto result :
                 reader.Require<ondemand::array>(member, memberPath, '[', "an array")) {
                const JsonPath itemPath = memberPath.Element(index++);
                ondemand::value element;
                reader.Check(std::move(result).get(element), itemPath);
                // emplace_back may move the lines before it, so the reference is used only until
                // the next element, and shared pointers are made once the vector is complete.
                // PT_VARE is a placeholder, as ReadItem fails unless PostType replaces it.
                ReadItem(reader, element, itemPath, lines.emplace_back(PelkoItem::PT_VARE));
            }
        });
    // Counted before the move empties lines. Two equal orders with 2 and 3 lines give one entry of
    // 5 lines and add 5 to lineCount.
    batch.lineCount += lines.size();
    PelkoItemList shared = ShareLines(std::move(lines));
    PelkoItemList& entry = batch.orders.Items(std::move(order));
    if (entry.empty()) {
        entry.swap(shared);
    } else {
        entry.insert(entry.end(), shared.begin(), shared.end());
    }
}

}  // namespace

namespace {

// The orders array, whose '[' is at the cursor: each order is parsed and
// added to the batch as soon as its text is in, then let go.
void ReadOrders(BatchInput& input, ValueReader& reader, const JsonPath& path, Batch& batch) {
    input.Skip();
    input.SkipSpace();
    // The empty array is handled apart, because the loop wants a value in each round: after a
    // trailing comma TakeValue stands at ']' and raises.
    if (input.Peek() == ']') {
        input.Skip();
        return;
    }
    for (std::size_t index = 0;; ++index) {
        const JsonPath orderPath = path.Element(index);
        const std::uint64_t offset = input.Offset();
        reader.ReadObjectText(
            input.TakeValue(orderPath), offset, orderPath,
            [&](ondemand::value& order) { ReadOrder(reader, order, orderPath, batch); });
        input.Release();
        input.SkipSpace();
        if (input.TakeOneOf(",]", path) == ']') {
            return;
        }
        input.SkipSpace();
    }
}

// The JSON type of the value at the cursor, for a message; where no value
// begins, that is the fault.
std::string TypeAtCursor(BatchInput& input, const JsonPath& path) {
    // Taking a word moves the cursor, so callers note the offset of the value before they call.
    const int c = input.Peek();
    if (IsNumberStart(c)) {
        return "a number";
    }
    // A word is taken whole, so that a literal JSON lacks is named as one.
    const std::string name = IsLetter(c) ? TypeName(input.TakeValue(path))
                                         : TypeName(std::string(1, static_cast<char>(c)));
    if (name == "another value") {
        input.FailExpected("a value", path);
    }
    return name;
}

}  // namespace

Batch ReadBatch(const ReadSome& read, const std::string& sourceName, std::uint64_t maxBytes) {
    BatchInput input(read, maxBytes, sourceName);
    ValueReader reader(input);
    Batch batch;
    // Must outlive the paths made from it, which keep a pointer to their parent.
    const JsonPath root;
    input.SkipByteOrderMark();
    input.SkipSpace();
    if (input.Peek() != '{') {
        const std::uint64_t offset = input.Offset();
        input.Fail(offset, root, "the batch: expected an object, got " + TypeAtCursor(input, root));
    }
    input.Skip();
    input.SkipSpace();
    bool seenImport = false, seenOrders = false, seenBatchId = false;
    // An empty object is accepted, and no member is required: what is absent stays as Batch was
    // constructed.
    if (input.Peek() == '}') {
        input.Skip();
    } else {
        for (;;) {
            const std::uint64_t nameOffset = input.Offset();
            // TakeValue would take a number or an object just as well, so the quote is checked
            // first. This also refuses a comma followed by the closing brace.
            if (input.Peek() != '"') {
                input.FailExpected("a member name", root);
            }
            // A copy, because the text may move at the next read while path keeps a view of the
            // name until the end of this round.
            const std::string name = reader.ReadStringText(input.TakeValue(root), nameOffset, root);
            const JsonPath path = root.Member(name);
            const bool import = name == "import";
            const bool batchId = name == "batchId";
            if (!import && !batchId && name != "orders") {
                input.Fail(nameOffset, path, "unknown member");
            }
            bool& seen = import ? seenImport : batchId ? seenBatchId : seenOrders;
            if (seen) {
                input.Fail(nameOffset, path, "member given twice in one object");
            }
            seen = true;
            input.SkipSpace();
            input.TakeOneOf(":", path);
            input.SkipSpace();
            const std::uint64_t offset = input.Offset();
            if (import) {
                reader.ReadObjectText(
                    input.TakeValue(path), offset, path, [&](ondemand::value& value) {
                        reader.ReadObject(value, path, kImportMembers, batch.import);
                    });
            } else if (batchId) {
                if (input.Peek() != '"') {
                    input.Fail(offset, path, "expected a string, got " + TypeAtCursor(input, path));
                }
                batch.batchId = reader.ReadStringText(input.TakeValue(path), offset, path);
                if (!TavlekDBLink::IsValidBatchId(batch.batchId)) {
                    input.Fail(offset, path, TavlekDBLink::BatchIdProblem(batch.batchId));
                }
            } else if (input.Peek() == '[') {
                // ReadOrders releases text as it goes, so neither offset may be used for a message
                // after it.
                ReadOrders(input, reader, path, batch);
            } else {
                input.Fail(offset, path, "expected an array, got " + TypeAtCursor(input, path));
            }
            input.Release();
            input.SkipSpace();
            if (input.TakeOneOf(",}", root) == '}') {
                break;
            }
            input.SkipSpace();
        }
    }
    input.SkipSpace();
    // Peek gives kEnd only once the source has given 0, so trailing white space also counts
    // against maxBytes.
    if (input.Peek() != BatchInput::kEnd) {
        input.Fail(input.Offset(), root, "invalid JSON: text after the end of the batch");
    }
    batch.warnings = input.TakeWarnings();
    return batch;
}

Batch ReadBatch(std::string_view json, const std::string& sourceName, std::uint64_t maxBytes) {
    // BatchInput keeps a reference to the ReadSome made from this lambda, which lives until the
    // call has returned.
    return ReadBatch(
        [&json](char* buffer, std::size_t size) {
            // Cuts what it hands over off the front of json, the captured parameter. Under a large
            // limit, 100000 bytes go out as 65536, then 34464, then 0, which marks the end.
            const std::size_t n = std::min(size, json.size());
            std::memcpy(buffer, json.data(), n);
            json.remove_prefix(n);
            return n;
        },
        sourceName, maxBytes);
}

}  // namespace tavlek::batchfile
