// tarnbeacon-sim bonds FILE: the bond records in a flash file's NVR2 sector, read with the
// firmware's own record layout and validity test. Key bytes are never printed.
#include <cstdio>
#include <cstring>
#include <string>

#include "bondguard.h"
#include "flash_file.h"
#include "vchip/trace.h"

namespace sim {
namespace {

using vchip::trace::fmt;

// An empty range gives true.
bool all_bytes(const uint8_t *p, size_t n, uint8_t value)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != value)
            return false;
    return true;
}

// A key of only 0x00 or only 0xFF bytes counts as absent, the latter being what erased flash reads
// as. One differing byte is enough to count as present.
bool key_present(const uint8_t *key)
{
    return !all_bytes(key, GAP_KEY_LEN, 0x00) && !all_bytes(key, GAP_KEY_LEN, 0xFF);
}

std::string address(const BondInfo_Type &r)
{
    // The record stores the address with its least significant byte first, so the bytes are
    // printed from index 5 down to 0.
    std::string s = fmt("%02X:%02X:%02X:%02X:%02X:%02X", r.ADDR[5], r.ADDR[4], r.ADDR[3], r.ADDR[2], r.ADDR[1],
                        r.ADDR[0]);
    s += (r.ADDR_TYPE & ADDR_RAND) ? " random" : " public";
    // The word before comes from the ADDR_RAND bit alone; a larger type value is shown raw as
    // well, so that its other bits are not lost.
    if (r.ADDR_TYPE > ADDR_RAND)
        s += fmt(" (type 0x%02x)", r.ADDR_TYPE);
    return s;
}

bool has_keys(const BondInfo_Type &r) { return key_present(r.LTK) || key_present(r.IRK) || key_present(r.CSRK); }

std::string keys(const BondInfo_Type &r)
{
    std::string s;
    if (key_present(r.LTK))
        s += " LTK";
    if (key_present(r.IRK))
        s += " IRK";
    if (key_present(r.CSRK))
        s += " CSRK";
    // The same lack of keys reads "missing" where the STATE promises a bond and "none" where it
    // does not.
    if (s.empty())
        return BondList_IsValidState(r.STATE) ? " missing" : " none";
    return s;
}

// Returns the exit status: 2 when the file could not be loaded, 1 when problems were collected, 0
// otherwise.
int report(const std::string &path)
{
    std::vector<uint8_t> sector;
    std::string error;
    FlashFile f = read_flash_file(path, sector, error);
    if (f == FlashFile::MISSING)
        error = "no flash file '" + path + "'";
    if (f != FlashFile::LOADED) {
        std::fprintf(stderr, "tarnbeacon-sim: %s\n", error.c_str());
        return 2;
    }
    if (all_bytes(sector.data(), sector.size(), 0xFF)) {
        std::printf("erased sector: no bonds\n0 valid bonds\n");
        return 0;
    }

    std::vector<std::string> problems;
    int valid = 0, in_list = 0; // usable bonds; records the firmware counts as bonds
    // The first erased slot of the gap being tracked, or -1 when no gap is open.
    int first_erased = -1;
    for (uint8_t slot = 0; slot < BONDLIST_SLOT_COUNT; slot++) {
        BondInfo_Type r;
        // Copied into a local record because the sector is a plain byte buffer with no alignment
        // promise for the struct. Slots lie BONDLIST_RECORD_SIZE apart, whatever the size of the
        // struct.
        std::memcpy(&r, sector.data() + BONDLIST_RECORD_SIZE * slot, sizeof r);
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(&r);
        if (all_bytes(bytes, sizeof r, 0xFF)) {
            if (first_erased < 0)
                first_erased = slot;
            continue;
        }
        // A gap is reported once, at the first used slot behind it. With slots 1 and 2 erased and
        // 3 and 4 in use, the one problem names slot 3 and slot 1; the reset below keeps slot 4
        // quiet.
        if (first_erased >= 0) {
            problems.push_back(fmt("slot %u is in use behind erased slot %d (appends fill the slots in order)", slot,
                                   first_erased));
            first_erased = -1;
        }
        const char *what;
        if (BondList_IsValidState(r.STATE)) {
            in_list++;
            if (has_keys(r)) {
                what = "valid";
                valid++;
            } else {
                what = "no keys";
                problems.push_back(
                    fmt("slot %u holds a valid STATE but its keys are missing: a bond that cannot be used", slot));
            }
            // STATE counts from 1 while slots count from 0: slot 0 must hold 1 and slot 2 must
            // hold 3. This is checked with or without keys.
            if (r.STATE != slot + 1)
                problems.push_back(fmt("slot %u holds STATE %u; a record there has STATE %u", slot, r.STATE, slot + 1));
        } else if (r.STATE == BOND_INFO_STATE_REMOVED) {
            what = "removed";
        } else if (r.STATE == BOND_INFO_STATE_ERASED) {
            what = "unfinished"; // keys written, STATE not: an append cut short
        } else {
            what = "damaged";
            problems.push_back(fmt("slot %u holds STATE 0x%02x, neither valid, removed nor erased", slot, r.STATE));
        }
        std::printf("slot %2u  STATE 0x%02x  %-10s  %s  keys%s\n", slot, r.STATE, what, address(r).c_str(),
                    keys(r).c_str());
    }
    // The slots need not fill the sector; whatever lies behind the last one has to be erased too.
    const size_t tail = BONDLIST_SLOT_COUNT * BONDLIST_RECORD_SIZE;
    if (!all_bytes(sector.data() + tail, sector.size() - tail, 0xFF))
        problems.push_back(fmt("the %zu bytes behind slot %u are not erased", sector.size() - tail,
                               BONDLIST_SLOT_COUNT - 1));
    // Compares the records with a valid STATE, not just the usable ones, because a record without
    // keys takes up a place in the list as well.
    if (in_list > static_cast<int>(BONDLIST_MAX_BONDS))
        problems.push_back(fmt("%d valid records, more than the %u the list holds", in_list, BONDLIST_MAX_BONDS));

    std::printf("%d valid bond%s\n", valid, valid == 1 ? "" : "s");
    if (problems.empty())
        return 0;
    std::printf("damaged sector: %zu problem%s\n", problems.size(), problems.size() == 1 ? "" : "s");
    for (auto &p : problems)
        std::printf("  %s\n", p.c_str());
    return 1;
}

} // namespace

CliSubcommand bonds_subcommand()
{
    return {"bonds", "bonds FILE",
            "prints the bond records in the NVR2 sector of a flash file (see --flash): one line per slot in use "
            "with its STATE, the central's address and type and which keys it holds (never the keys), then the "
            "number of valid bonds. A record with a valid STATE and no keys is a bond that cannot be used. Exit "
            "status 0, 1 for a damaged sector (such a record included), 2 for a missing or unreadable file.",
            [](const std::vector<std::string> &args) {
                // A leading dash is refused so that a mistyped option is not taken for a file
                // name.
                if (args.size() != 1 || args[0].empty() || args[0][0] == '-') {
                    std::fprintf(stderr, "tarnbeacon-sim: usage: tarnbeacon-sim bonds FILE\n");
                    return 2;
                }
                return report(args[0]);
            }};
}

} // namespace sim
