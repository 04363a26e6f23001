// The table of operations against the interfaces: every operation the
// headers of the device interfaces declare has its entry, in the headers'
// order, and no entry names an operation they do not declare; for the
// kind, every entry of its interfaces that the rows do not call says which
// rows ask it or why it is left out.
#include "OperationTable.h"

using namespace conformance;

namespace {

class OperationTable : public testing::TestWithParam<std::string> {};

TEST_P(OperationTable, HasAnEntryForEverySlot)
{
    setCurrent(GetParam(), "the table of operations");
    const std::vector<std::string> declared = declaredSlots(CONFORMANCE_INCLUDE_DIR);
    std::vector<std::string> table;
    for (const Operation& op : operationTable()) {
        table.push_back(std::string(op.iface) + "::" + op.slot);
        if (!op.call) {
            EXPECT_NE(std::string(op.note), "") << current() << ": " << table.back() << " is not called and says not why";
        }
    }
    EXPECT_EQ(declared.size(), 90u) << current() << ": the interfaces' slots as read from the headers";
    EXPECT_EQ(table, declared) << current() << ": the table's entries and the interfaces' slots differ";
}

CONFORMANCE_KINDS(OperationTable);

} // namespace
