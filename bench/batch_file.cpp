/*
 * Builds sample objects and writes them as one JSON batch, the import first and then the orders
 * with their customer and lines. The outer frame is written by hand, and only the import and the
 * single orders go through the JSON library, so the batch is never held in memory as one document.
 */
#include "batch_file.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "sample_batch.h"
#include "tavlek/text.h"

namespace bench {
namespace {

using namespace TavlekDBLink;
using Json = nlohmann::ordered_json;

// Needs a text that is set: value() throws on a null one, so no null reaches the file.
std::string Utf8(const tavlek::Text& text) {
    return tavlek::text::Utf16ToUtf8(text.value());
}

std::string DateTimeText(const DateTime& dateTime) {
    // Floor, unlike truncation, keeps the time of day from going negative before 1970: six hours
    // before the epoch becomes day -1 at 18:00.
    const auto day = std::chrono::floor<std::chrono::days>(dateTime);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{std::chrono::floor<std::chrono::seconds>(dateTime - day)};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

Json ItemJson(const PelkoItem& item) {
    // A one-character string is what ReadPostType expects; the bare field would come out as a
    // number. The value must be ASCII, since a lone byte above 0x7F is not UTF-8 and dump() would
    // throw.
    return {{"PostType", std::string(1, static_cast<char>(item.PostType))},
            {"MedarbNr", item.MedarbNr},
            {"VareNr", Utf8(item.VareNr)},
            {"PunktNr", Utf8(item.PunktNr)},
            {"LagerId", item.LagerId},
            {"Antall", item.Antall},
            {"KundeLinjeRef", Utf8(item.KundeLinjeRef)},
            {"Beskrivelse", Utf8(item.Beskrivelse)},
            {"Enhet", Utf8(item.Enhet)},
            {"Pris", item.Pris},
            {"RabattFaktor", item.RabattFaktor},
            {"Dato", DateTimeText(item.Dato)},
            {"Notat", Utf8(item.Notat)}};
}

Json OrdreJson(const PelkoOrdre& ordre, int ordreNr, int linesPerOrder) {
    const PelkoKunde& kunde = *ordre.Kunde;
    // Made an array explicitly, so that zero lines give [] and not null.
    Json items = Json::array();
    for (int line = 0; line < linesPerOrder; ++line) {
        // The lines are made from ordreNr and not taken from ordre, so both arguments must belong
        // to the same order.
        items.push_back(ItemJson(*MakeSampleItem(ordreNr, line)));
    }
    return {{"OrdreNr", ordre.OrdreNr},
            {"MedarbNr", ordre.MedarbNr},
            {"Type", ordre.Type},
            {"AutofaktDate", DateTimeText(ordre.AutofaktDate)},
            {"StartDate", DateTimeText(ordre.StartDate)},
            {"EndDate", DateTimeText(ordre.EndDate)},
            {"KundeOrdreRef", Utf8(ordre.KundeOrdreRef)},
            {"KundeBestillingsNr", Utf8(ordre.KundeBestillingsNr)},
            {"KundeProsjektNr", Utf8(ordre.KundeProsjektNr)},
            {"Kunde",
             {{"KundeNr", kunde.KundeNr},
              {"Navn", Utf8(kunde.Navn)},
              {"Adresse1", Utf8(kunde.Adresse1)},
              {"Adresse2", Utf8(kunde.Adresse2)},
              {"PostNr", Utf8(kunde.PostNr)},
              {"PostSted", Utf8(kunde.PostSted)},
              {"OrgNr", Utf8(kunde.OrgNr)}}},
            {"Items", std::move(items)}};
}

}  // namespace

void WriteBatchFile(const std::filesystem::path& path, int firstOrdreNr, int orders,
                    int linesPerOrder) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const PelkoImport import = MakeSampleImport(1, 5);
    const Json importJson = {{"IdKode", import.IdKode},
                             {"Type", import.Type},
                             {"Merknad", Utf8(import.Merknad)},
                             {"DatoOgTid", DateTimeText(import.DatoOgTid)}};
    out << "{\"import\":" << importJson.dump() << ",\n\"orders\":[\n";
    for (int i = 0; i < orders; ++i) {
        const int ordreNr = firstOrdreNr + i;
        // The comma goes before each order but the first, so the last has none after it and zero
        // orders still give a valid empty array.
        out << (i == 0 ? "" : ",\n")
            << OrdreJson(*MakeSampleOrdre(ordreNr, true), ordreNr, linesPerOrder).dump();
    }
    out << "\n]}\n";
    // The stream's error state sticks, so this one test also catches a failed open or an earlier
    // failed write.
    if (!out.flush()) {
        throw std::runtime_error("cannot write the batch file " + path.string());
    }
}

}  // namespace bench
