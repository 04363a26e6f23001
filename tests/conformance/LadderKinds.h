// The ladders of the table: kinds of the table only, each made of boards of
// a kind of rvhost's list that their plug-in shows as one ladder device
// (the members themselves are not listed). A ladder kind runs every row as
// the other kinds do; `copies` ladders of it are that many times its
// members, all of one ladder number (so still one device).
//
// CMakeLists.txt reads the lines of LADDER_KINDS for the names: a ladder
// joins the table by its line here, when its member kind is in the table.
#ifndef TESTS_CONFORMANCE_LADDERKINDS_H
#define TESTS_CONFORMANCE_LADDERKINDS_H

namespace conformance {

struct LadderKind {
    const char* name;
    const char* member; // the kind of rvhost's list its members are
    unsigned members;   // members of one ladder
    const char* desc;   // the members' --sim-desc ("" the kind's own)
    const char* field;  // the FIELD=VALUE after each member's serial ("" none)
};

constexpr LadderKind LADDER_KINDS[] = {
    // Timepix tiles whose description carries the ladder number in its fourth word
    {"kj2ladder", "kj2", 2, "Brastel Brastel KJ2A 1 sn: %s A", ""},
    // Medipix3 boards of one ladder number
    {"kr6aladder", "kr6a", 2, "", "ladder=1"},
};

} // namespace conformance

#endif // TESTS_CONFORMANCE_LADDERKINDS_H
