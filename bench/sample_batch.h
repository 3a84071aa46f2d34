// The orders, customers, lines and import descriptors that the benchmarks
// save, convert and write to batch files: realistic texts (Norwegian letters
// included), every text field filled, and values that differ per order.
#pragma once

#include <memory>

#include "tavlek/records.h"

namespace bench {

// The batches of the save figures, on either backend: a large save of 1000
// orders and a small one of 10, each order with a customer and 10 lines.
constexpr int kLargeOrders = 1000;
constexpr int kSmallOrders = 10;
constexpr int kLinesPerOrder = 10;

// Line `line` of order `ordreNr`: goods lines, every fourth an hours line.
std::shared_ptr<TavlekDBLink::PelkoItem> MakeSampleItem(int ordreNr, int line);
// Order `ordreNr`, with a customer when withKunde.
std::shared_ptr<TavlekDBLink::PelkoOrdre> MakeSampleOrdre(int ordreNr, bool withKunde);
// A batch of `orders` orders numbered from firstOrdreNr, each with a customer
// and `linesPerOrder` lines.
TavlekDBLink::PelkoOrdreMap MakeSampleBatch(int firstOrdreNr, int orders, int linesPerOrder);
TavlekDBLink::PelkoImport MakeSampleImport(int idKode, int type);

// The bytes of the records that a save of such a batch stores: the import,
// and per order its record, its customer's and its lines'.
double RecordBytes(int orders, int linesPerOrder);

}  // namespace bench
