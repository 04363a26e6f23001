/*
 * Turns the command line into an RvhostOptions and prints the usage text. Parsing is one pass over
 * the arguments, each option writing straight into the caller's structure, followed by checks
 * between options, which have to wait until all are read because options may come in any order.
 * Small parsers for whole numbers, times, words and bit masks print their own message and return
 * false with their output untouched, and the main loop turns that into RVH_PARSE_ERROR. After an
 * error the structure holds whatever was read before it, so it is of use only when the result is
 * RVH_PARSE_RUN.
 */
#include "RvhostOptions.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <utility>

namespace {

// Text wrapped at `width` columns, each line indented by `indent` spaces.
void printWrapped(FILE* out, const std::string& text, size_t indent, size_t width)
{
    // Collects words until the next one would pass the width, then prints the line and starts
    // another with that word. With indent 24 and width 94 a line holds up to 70 characters of
    // text.
    std::string line;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find(' ', from);
        if (end == std::string::npos)
            end = text.size();
        const std::string word = text.substr(from, end - from);
        // The 1 is the blank before the word. An empty line takes its word whatever the length, so
        // a word wider than the line is printed whole on a line of its own, and no empty line
        // comes out before it.
        if (!line.empty() && indent + line.size() + 1 + word.size() > width) {
            // An empty string printed with a field width of indent gives exactly that many blanks.
            std::fprintf(out, "%*s%s\n", static_cast<int>(indent), "", line.c_str());
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        from = end + 1;
    }
    // The loop prints a line only when a further word does not fit, so the last line is still
    // waiting here.
    if (!line.empty())
        std::fprintf(out, "%*s%s\n", static_cast<int>(indent), "", line.c_str());
}

} // namespace

void rvhostUsage(FILE* out)
{
    // This text is a printf format: a percent sign meant for the reader has to be doubled, as in
    // the %%s of --sim-desc, or fprintf would look for an argument that is not there.
    std::fprintf(out,
                 "usage: rvhost PLUGIN.so [--sim KIND:SERIAL[:FIELD=VALUE]]... [options]\n"
                 "\n"
                 "Loads the hardware plug-in, opens it against a stand-alone host and lists its devices;\n"
                 "with acquisition options it then measures with one device and shows what arrived.\n"
                 "\n"
                 "Devices:\n"
                 "  --sim KIND:SERIAL[:FIELD=VALUE]  attach a simulated board before opening (repeatable): a\n"
                 "                        FrontPanel board or an FTDI device of one of the kinds listed at the\n"
                 "                        end, with its serial and the one named field its kind may take:\n"
                 "                        deviceid=TEXT (FrontPanel boards), ladder=N (kr6a), chip=tpx|mpx2\n"
                 "                        (usb); VALUE is all the rest (an FTDI kind loads the libftdi1\n"
                 "                        stand-in: $RV_FTDIFAKE, else the one beside rvhost's libraries or in\n"
                 "                        its build; --sim-ftdi is another spelling of --sim)\n"
                 "  --ini [SECTION.]KEY=VALUE  write this line into \"brastel.ini\", the brastel plug-in's settings\n"
                 "                        (and no other file), before opening (repeatable; section\n"
                 "                        \"Settings\" by default)\n"
                 "  --bias VOLTS          set the bias of the device of --device (default 0) after opening and\n"
                 "                        print what it senses (with --dromlet: set its \"HV\")\n"
                 "  --dromlet             drive the plug-in through its Dromlet table (getMpx2Interface) instead\n"
                 "                        of rvGetHwLib: find and initialise the devices, print the record and\n"
                 "                        chip IDs of --device N, set \"HV\" (--bias V), take --frames N of --time T\n"
                 "                        (--save-frames PREFIX); the plug-in's folders are relative to the\n"
                 "                        working directory\n"
                 "  --refresh             refresh the device list once after opening and report the library events\n"
                 "\n"
                 "Simulated boards (which kinds take each, and what it means there, is listed with the kinds):\n"
                 "  --sim-hits N          Timepix3 boards stream N hits in data-driven read-out\n"
                 "  --sim-counts A[,B[,C[,D]]]  the counts every pixel shows or gains (missing ones are 0)\n"
                 "  --sim-chips N         a count of chips (a chain, or the chips on each channel)\n"
                 "  --sim-chip-mask MASK  the chip positions as a bit mask (decimal or 0x...)\n"
                 "  --sim-fw TEXT         the board's firmware\n"
                 "  --sim-modules N       the board's modules (1-5, default 1)\n"
                 "  --sim-channels N      a count of channels (default 1)\n"
                 "  --sim-channel-mask MASK  the channels carrying chips as a bit mask (decimal or 0x...;\n"
                 "                        default 1)\n"
                 "  --sim-desc TEXT       an FTDI device's description instead of the kind's own (%%s stands for\n"
                 "                        SERIAL)\n"
                 "  --sim-no-bias         four-chip Timepix3 boards come without the bias module\n"
                 "\n"
                 "Acquisition (any of these options starts one):\n"
                 "  --acquire             acquire with the defaults below\n"
                 "  --device N            device to use, by its number in the list (default 0)\n"
                 "  --mode MODE           how the device measures, one of:\n"
                 "                          frame        frames read after each shutter (the default)\n"
                 "                          data-driven  (or dd) Timepix3: a stream of pixel hits while\n"
                 "                                       the shutter is open\n"
                 "                          sparse       (or compressed) Timepix boards: frames of the hit\n"
                 "                                       pixels only (shutters below 0.01 s)\n"
                 "                          tdi          as --tdi\n"
                 "                          crw          Medipix3: continuous read-write series\n"
                 "                          fast         parallel older-firmware Timepix boards: the whole\n"
                 "                                       series from one start, as compressed frame streams\n"
                 "                                       shown frame by frame\n");
    // which simulated boards take which mode, from the kinds' list
    printWrapped(out, "(" + rvhostSimModesText() + "; a simulated board of another kind is refused before the open)",
                 24, 94);
    // The last line of this piece stops in the middle of a sentence. The wrapped text printed next
    // goes on with "measurement (default 0.1)", so the two must be changed together.
    std::fprintf(out,
                 "  --frames N            frame mode: number of frames (default 1)\n"
                 "  --tdi                 frame mode in TDI: the Timepix strip (rows paced by the encoder,\n"
                 "                        256 rows a frame; --time is the time of a whole frame) and tiled\n"
                 "                        Medipix3 detectors (each frame 256 row exposures)\n"
                 "  --time SECONDS        shutter time of each frame, or length of the data-driven\n");
    // what the simulated boards make of it, from the kinds' list
    printWrapped(out, "measurement (default 0.1); " + rvhostSimTimesText(), 24, 94);
    std::fprintf(out,
                 "  --op-mode toa-tot|toa|event  Timepix3 operation mode (default toa-tot); a number 0-11:\n"
                 "                        the Timepix2 devices' operation mode (tpx2, tpx2b8, tandreltpx2);\n"
                 "                        refused on a device without operation modes\n"
                 "  --counter 0|1|both    Medipix3: counter read (both: one file per counter when saved)\n"
                 "  --depth 1|6|12|24     Medipix3: counter depth in bits\n"
                 "  --save-frames PREFIX  save each frame as matrix text: PREFIX_0000.txt, ... (Timepix3:\n"
                 "                        one file per counter, PREFIX_0000_ToA.txt, ...; a frame a stop cut\n"
                 "                        short has PREFIX_0000.txt.info beside it, saying its exposure);\n"
                 "                        every save goes into a folder that exists (none is made), and one\n"
                 "                        that fails keeps the file of before and leaves what it wrote as\n"
                 "                        FILE.partial\n"
                 "  --save-raw FILE       tiled Medipix3 bursts (--time below 0.1) and TDI series: save the\n"
                 "                        frames to the raw-data file FILE and print the frames read back\n"
                 "  --save-hits FILE      data-driven: save the hits to FILE, ending in .t3pa (text) or\n"
                 "                        .t3p (16-byte records) or .t3r (the raw stream, where the device has one);\n"
                 "                        an existing FILE is replaced once the file written is whole and\n"
                 "                        unchanged (read back as it is written)\n"
                 "  --show-hits N         data-driven: print the first N hits (default 5)\n"
                 "  --save-qmf FILE       save the multi-frame of a fast series (multi-camera device,\n"
                 "                        --param FastAcq=1) through the \"qmf\" file type, reload it and\n"
                 "                        print its frame count; FastAcqFrameCount is the frame count\n"
                 "                        unless given\n"
                 "  --save-streams FILE   --mode fast: save the compressed frame streams to FILE and its index\n"
                 "                        FILE.idx (both replaced), print the frames in the file and reload\n"
                 "                        the last\n"
                 "  --param NAME=VALUE    set a device parameter first (repeatable), e.g. for Timepix3\n"
                 "                        DDBlockSize / DDBuffSize (MiB) or DDBlockDivider of the hit stream;\n"
                 "                        for Timepix boards FastAcq=1 makes a burst (frames in batches of\n"
                 "                        BurstFrameCount into one multi-frame)\n"
                 "\n"
                 "Configuration kept in the device (the device of --device, default 0):\n"
                 "  --config-to-device FILE  store the bytes of FILE as the host's settings in the device,\n"
                 "                        printing the progress\n"
                 "  --config-from-device FILE  write the settings the device keeps to FILE, a new file\n"
                 "                        (after --config-to-device); refused when it holds none\n"
                 "  --replace-config      let --config-from-device replace an existing FILE\n"

                 "\n"
                 "Output:\n"
                 "  --params              list every device's parameters with their values\n"
                 "  --log                 print the log files the library wrote, after the run\n"
                 "  --no-log              do not print them (the default)\n"
                 "  --keep                keep the host's temporary directories (logs, settings) and print where\n"
                 "\n"
                 "Signals: Ctrl-C, SIGTERM and SIGHUP stop an acquisition, which ends with what came, its\n"
                 "files saved whole under their names; at any other step (the open, say) the signal is\n"
                 "acknowledged at once and rvhost ends after that step, closing the library. A second\n"
                 "signal ends rvhost at once: files saved are kept, a save not finished is dropped (its work\n"
                 "folder .rvhost-save-* beside the file is removed, a file of that name from before stays as\n"
                 "it was). Only a kill that cannot be caught (SIGKILL) leaves such a folder behind.\n"
                 "\n"
                 "Exit codes: 0 done (an acquisition stopped by a signal too: \"(stopped)\" follows its\n"
                 "count), 1 bad command line, device number, a board kind the plug-in does not take, or what\n"
                 "the board or device cannot do or a file cannot be saved to, refused before the run, 2\n"
                 "plug-in not loadable, 3 the library failed to open, 4 the bias, acquisition, saving or the\n"
                 "configuration transfer failed (also a device that did not end on time, which rvhost\n"
                 "stopped: \"(stopped: the device did not end on time)\"), 130 Ctrl-C (143 SIGTERM, 129\n"
                 "SIGHUP) came before the acquisition (the library was closed first); a second signal ends\n"
                 "with the same codes.\n"
                 "\n"
                 "Simulated board kinds (--sim KIND:SERIAL[:FIELD=VALUE]), by plug-in:\n");
    rvhostSimKindsHelp(out);
    std::fprintf(out,
                 "\n"
                 "Example: a short data-driven measurement on a simulated Timepix3 board:\n"
                 "  rvhost libkyz.so --sim tpx3:T1 --sim-hits 1000 --mode data-driven --time 0.2\n");
}

namespace {

// A whole number from min to max; false (with a message naming option and
// the range) otherwise.
bool parseWhole(const std::string& option, const std::string& text, unsigned long long min, unsigned long long max,
                unsigned long long* out)
{
    // strtoull sets errno when a number is too large but leaves it alone on success, so an older
    // error has to be cleared before the call.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = 0;
    // The first character must be a digit because strtoull by itself takes leading blanks and
    // signs, and would turn "-1" into the largest unsigned value instead of failing.
    bool ok = !text.empty() && text[0] >= '0' && text[0] <= '9';
    if (ok) {
        v = std::strtoull(text.c_str(), &end, 10);
        // The end of the text must be reached, so "12x" is refused. A number too large for the
        // type comes back as the largest value with errno set, which matters if max is that large
        // itself. Base 10 makes "010" ten, not eight.
        ok = *end == 0 && errno == 0 && v >= min && v <= max;
    }
    if (!ok) {
        std::fprintf(stderr, "rvhost: %s wants a whole number from %llu to %llu, got \"%s\"\n", option.c_str(), min,
                     max, text.c_str());
        return false;
    }
    *out = v;
    return true;
}

} // namespace

bool rvhostParseCount(const std::string& option, const std::string& text, unsigned long long max,
                      unsigned long long* out)
{
    // The lower limit is 0, so zero is a valid count here; options that need at least one, such as
    // --frames, call parseWhole themselves.
    return parseWhole(option, text, 0, max, out);
}

namespace {

bool parseSeconds(const std::string& option, const std::string& text, double* out)
{
    const double MAX_SECONDS = 86400.0;
    char* end = nullptr;
    // strtod is not called for an empty text, and end then stays null; the test below therefore
    // has to ask for the empty text before it looks at *end.
    double v = text.empty() ? 0 : std::strtod(text.c_str(), &end);
    // strtod also reads "inf" and "nan". A NaN would pass both comparisons, as each is false for
    // it, so isfinite is needed besides the range. Zero is refused, 86400 itself is accepted.
    if (text.empty() || *end != 0 || !std::isfinite(v) || v <= 0 || v > MAX_SECONDS) {
        std::fprintf(stderr, "rvhost: %s wants a time in seconds above 0 and up to %g, got \"%s\"\n",
                     option.c_str(), MAX_SECONDS, text.c_str());
        return false;
    }
    *out = v;
    return true;
}

// One of the words of the table; false (with a message) otherwise.
bool parseWord(const std::string& option, const std::string& text,
               std::initializer_list<std::pair<const char*, int>> words, int* out)
{
    // The list for the message grows while the words are compared. It is complete when no word
    // matched, and so names every accepted spelling, second names such as "dd" included.
    std::string list;
    for (const auto& w : words) {
        // The whole text must match, in the same case: "Frame" or "data" finds nothing.
        if (text == w.first) {
            *out = w.second;
            return true;
        }
        list += (list.empty() ? "" : ", ") + std::string(w.first);
    }
    std::fprintf(stderr, "rvhost: %s is one of %s, got \"%s\"\n", option.c_str(), list.c_str(), text.c_str());
    return false;
}

// A bit mask: decimal, or hexadecimal after 0x.
bool parseMask(const std::string& option, const std::string& text, unsigned long long max, unsigned long long* out)
{
    // rfind with position 0 can only match at the start, which makes it a test for the prefix.
    const bool hex = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0;
    const std::string digits = hex ? text.substr(2) : text;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = 0;
    // Each character is checked because strtoull would accept more than digits: a sign, blanks, or
    // in base 16 a second prefix, as in "0x0x5". A bare "0x" leaves no digits and is refused as
    // well.
    bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [hex](char c) {
        return hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c));
    });
    if (ok) {
        // The prefix alone decides the base: "0x10" gives 16 and "10" gives 10, while "1F" without
        // the prefix has already failed the digit check.
        v = std::strtoull(digits.c_str(), &end, hex ? 16 : 10);
        ok = *end == 0 && errno == 0 && v <= max;
    }
    if (!ok) {
        std::fprintf(stderr, "rvhost: %s wants a bit mask from 0 to %llu (0x%llX), decimal or 0x..., got \"%s\"\n",
                     option.c_str(), max, max, text.c_str());
        return false;
    }
    *out = v;
    return true;
}

bool endsWith(const std::string& s, const std::string& tail)
{
    // The size is compared first, since the subtraction would wrap around for a text shorter than
    // the tail. Case counts, so ".T3P" is not ".t3p".
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

} // namespace

RvhostParse rvhostParse(int argc, char** argv, RvhostOptions& o)
{
    // Both are references into the caller's structure, so a default set there stays unless an
    // option overwrites it. A repeated option replaces the earlier value, except --sim, --ini and
    // --param, which add to a list.
    AcqOptions& acq = o.acq;
    SimOptions& sim = o.sim;
    // the options that save what the acquisition brought
    struct SaveOption {
        const char* option;
        std::string* to;
        const char* what;
    };
    // Each row points at the field its value goes to, so one branch in the loop serves all of
    // them, and a further save option that needs no check of its own takes only a row here.
    const SaveOption saves[] = {
        {"--save-raw", &acq.saveRaw, "a file name"},
        {"--save-frames", &acq.saveFrames, "a file name prefix"},
        {"--save-qmf", &o.saveQmf, "a file name"},
        {"--save-streams", &o.saveStreams, "a file name"},
    };
    // Gives a pointer into the table above, or null for another option; the loop uses it both as
    // the condition and as the row to fill.
    auto findSave = [&](const std::string& a) -> const SaveOption* {
        for (const SaveOption& s : saves)
            if (a == s.option)
                return &s;
        return nullptr;
    };
    // The frame count has a default, so its value cannot tell whether --frames was given; the
    // check against data-driven mode needs to know.
    bool framesGiven = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Ends the parse at once, without a plug-in and whatever follows. A wrong argument before
        // it has already returned an error.
        if (a == "-h" || a == "--help")
            return RVH_PARSE_HELP;
        // --name VALUE or --name=VALUE
        std::string value;
        bool hasValue = false;
        size_t eq = a.find('=');
        // Cut at the first "=", so "--param=FastAcq=1" becomes "--param" with the value
        // "FastAcq=1". Only arguments starting with "--" are cut, which leaves a plug-in path
        // containing "=" whole.
        if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = a.substr(eq + 1);
            a = a.substr(0, eq);
            hasValue = true;
        }
        auto takeValue = [&]() {
            // Takes the next argument whatever it looks like, so "--bias -100" works, but
            // "--sim-fw --log" makes "--log" the firmware. Advancing i keeps the loop from reading
            // the value again as an option. A value given with "=" comes first, and then the next
            // argument is left alone.
            if (!hasValue && i + 1 < argc) {
                value = argv[++i];
                hasValue = true;
            }
            if (!hasValue)
                std::fprintf(stderr, "rvhost: %s needs a value\n", a.c_str());
            return hasValue;
        };
        // a value that names a file (or a prefix of file names)
        auto takeName = [&](const char* what) {
            if (!takeValue())
                return false;
            // "--save-raw=" has a value as far as takeValue can tell, only an empty one, so it has
            // to be caught here.
            if (value.empty())
                std::fprintf(stderr, "rvhost: %s wants %s\n", a.c_str(), what);
            return !value.empty();
        };
        unsigned long long n = 0;
        if (a == "--sim" || a == "--sim-ftdi") { // the older spelling of FTDI boards
            if (!takeValue())
                return RVH_PARSE_ERROR;
            // Kept as written; neither the kind nor the serial is checked at this point.
            sim.specs.push_back(value);
        } else if (a == "--sim-fw") {
            if (!takeValue())
                return RVH_PARSE_ERROR;
            sim.fw = value;
        } else if (a == "--sim-hits") {
            // takeValue must run first, as it fills value, and the || keeps the number from being
            // parsed when there is none. The limit of 2 to the power 40 fits a long long, so the
            // cast below keeps the value.
            if (!takeValue() || !rvhostParseCount(a, value, 1ull << 40, &n))
                return RVH_PARSE_ERROR;
            sim.hits = static_cast<long long>(n);
        } else if (a == "--sim-chips" || a == "--sim-channels") {
            if (!takeValue())
                return RVH_PARSE_ERROR;
            // Has to come before the count is parsed: that would refuse "0x3" too, but without
            // naming the option that takes a mask.
            if (value.rfind("0x", 0) == 0 || value.rfind("0X", 0) == 0) {
                // a mask, as --sim-chips took for some kinds before
                std::fprintf(stderr, "rvhost: %s N is a count; a bit mask (\"%s\") is %s MASK\n", a.c_str(),
                             value.c_str(), a == "--sim-chips" ? "--sim-chip-mask" : "--sim-channel-mask");
                return RVH_PARSE_ERROR;
            }
            if (!rvhostParseCount(a, value, 255, &n))
                return RVH_PARSE_ERROR;
            (a == "--sim-chips" ? sim.chips : sim.channels) = static_cast<long long>(n);
        } else if (a == "--sim-chip-mask" || a == "--sim-channel-mask") {
            // The limits allow 16 bits for chip positions and 7 for channels; "0x80" as a channel
            // mask is refused.
            if (!takeValue() || !parseMask(a, value, a == "--sim-chip-mask" ? 0xFFFF : 0x7F, &n))
                return RVH_PARSE_ERROR;
            (a == "--sim-chip-mask" ? sim.chipMask : sim.channelMask) = static_cast<long long>(n);
        } else if (a == "--sim-no-bias") {
            sim.noBias = true;
        } else if (a == "--sim-modules") {
            if (!takeValue() || !parseWhole(a, value, 1, 5, &n))
                return RVH_PARSE_ERROR;
            sim.modules = static_cast<long long>(n);
        } else if (a == "--sim-desc") {
            if (!takeValue())
                return RVH_PARSE_ERROR;
            sim.desc = value;
        } else if (a == "--ini") {
            if (!takeValue())
                return RVH_PARSE_ERROR;
            // value[0] is read only when an "=" was found, so the value is not empty by then.
            // "KEY=" passes and writes an empty setting, "=VALUE" does not.
            if (value.find('=') == std::string::npos || value[0] == '=') {
                std::fprintf(stderr, "rvhost: --ini wants [SECTION.]KEY=VALUE, got \"%s\"\n", value.c_str());
                return RVH_PARSE_ERROR;
            }
            o.inis.push_back(value);
        } else if (a == "--dromlet") {
            o.dromlet = true;
        } else if (a == "--bias") {
            if (!takeValue())
                return RVH_PARSE_ERROR;
            char* end = nullptr;
            o.bias = std::strtod(value.c_str(), &end);
            // An empty text needs its own test: strtod gives 0 for it with end at the terminating
            // zero, which looks like a complete number. A negative voltage is accepted, and no
            // range is checked here.
            if (value.empty() || *end || !std::isfinite(o.bias)) {
                std::fprintf(stderr, "rvhost: --bias wants a voltage, got \"%s\"\n", value.c_str());
                return RVH_PARSE_ERROR;
            }
            // Tells an explicit "--bias 0" from no --bias at all. The acquisition is not enabled
            // by it.
            o.biasGiven = true;
        } else if (a == "--params") {
            o.params = true;
        } else if (a == "--sim-counts") {
            if (!takeValue())
                return RVH_PARSE_ERROR;
            std::vector<std::string> parts;
            size_t from = 0;
            // Splits at the commas; what follows the last one is added after the loop. "10,3"
            // gives "10" in the loop and "3" after it. "5,,7" gives an empty middle part, which
            // the count parser refuses because it wants a digit.
            for (size_t c; (c = value.find(',', from)) != std::string::npos; from = c + 1)
                parts.push_back(value.substr(from, c - from));
            parts.push_back(value.substr(from));
            // Each position has its own limit: 16383 for A, 1023 for B, 15 for C and D. All of
            // them fit the uint16_t the values are cast to.
            const unsigned long long max[4] = {0x3FFF, 0x3FF, 0xF, 0xF};
            unsigned long long v[4] = {0, 0, 0, 0};
            // Must come before the loop below, which would otherwise index past the four entries
            // of max and v.
            if (parts.size() > 4) {
                std::fprintf(stderr, "rvhost: --sim-counts wants A[,B[,C[,D]]], got \"%s\"\n", value.c_str());
                return RVH_PARSE_ERROR;
            }
            for (size_t k = 0; k < parts.size(); k++)
                if (!rvhostParseCount(a, parts[k], max[k], &v[k]))
                    return RVH_PARSE_ERROR;
            // All four are written, so missing counts become 0 and a second --sim-counts leaves
            // nothing of the first.
            for (size_t k = 0; k < 4; k++)
                sim.counts[k] = static_cast<uint16_t>(v[k]);
            // Keeps "5" apart from "5,0,0,0", which leave the same four counts.
            sim.countsParts = parts.size();
            sim.countsGiven = true;
        } else if (a == "--device") {
            // Only the form of the number is checked here, as the devices are not known yet;
            // whether the list has such a device is for rvhostChosenDevice to say.
            if (!takeValue() || !rvhostParseCount(a, value, 1000000, &n))
                return RVH_PARSE_ERROR;
            acq.device = static_cast<size_t>(n);
            acq.enabled = true;
        } else if (a == "--frames") {
            if (!takeValue() || !parseWhole(a, value, 1, 1000000, &n))
                return RVH_PARSE_ERROR;
            acq.frames = static_cast<u32>(n);
            acq.enabled = framesGiven = true;
        } else if (a == "--time") {
            if (!takeValue() || !parseSeconds(a, value, &acq.time))
                return RVH_PARSE_ERROR;
            acq.enabled = true;
        } else if (a == "--mode") {
            int mode = 0;
            if (!takeValue() ||
                !parseWord(a, value,
                           {{"frame", 0}, {"data-driven", 1}, {"dd", 1}, {"sparse", 2}, {"compressed", 2},
                            {"tdi", 3}, {"crw", 4}, {"fast", 5}},
                           &mode))
                return RVH_PARSE_ERROR;
            // Each --mode sets these flags anew, so the last one wins, and "frame" is the state
            // with none of them set. TDI is the exception: it can also come from --tdi, and a
            // later --mode does not take it back.
            acq.dataDriven = mode == 1;
            acq.sparse = mode == 2;
            acq.tdi = acq.tdi || mode == 3;
            acq.crw = mode == 4;
            acq.fast = mode == 5;
            acq.enabled = true;
        } else if (a == "--op-mode") {
            if (!takeValue())
                return RVH_PARSE_ERROR;
            const std::pair<const char*, u8> words[] = {{"toa-tot", 0}, {"toa", 1}, {"event", 2}};
            const auto word = std::find_if(std::begin(words), std::end(words),
                                           [&](const std::pair<const char*, u8>& w) { return value == w.first; });
            // Words and numbers go to different fields, so that the two families of operation
            // modes do not get mixed up: "toa" sets opMode to 1, "1" sets tpx2OpMode to 1.
            if (word != std::end(words)) { // a Timepix3 operation mode
                acq.opMode = word->second;
                acq.tpx3OpMode = true;
            } else if (!value.empty() && value.size() <= 2 && std::all_of(value.begin(), value.end(), ::isdigit) &&
                       std::stoi(value) <= 11) {
                // Only one or two digits get this far, so std::stoi can neither throw nor
                // overflow. "07" counts as 7, while "12" and "007" end in the message below.
                acq.tpx2OpMode = std::stoi(value); // Timepix2 operation modes are numbers
            } else {
                std::fprintf(stderr, "rvhost: --op-mode is one of toa-tot, toa, event (Timepix3) or a number from 0 to "
                                     "11 (Timepix2), got \"%s\"\n",
                             value.c_str());
                return RVH_PARSE_ERROR;
            }
            acq.enabled = true;
        } else if (a == "--counter") {
            int counter = 0;
            if (!takeValue() || !parseWord(a, value, {{"0", 0}, {"1", 1}, {"both", 2}}, &counter))
                return RVH_PARSE_ERROR;
            acq.mpx3Counter = counter;
            acq.enabled = true;
        } else if (a == "--depth") {
            int depth = 0;
            // The result is an index, not the number of bits: "12" is stored as 2 and "24" as 3.
            if (!takeValue() || !parseWord(a, value, {{"1", 0}, {"6", 1}, {"12", 2}, {"24", 3}}, &depth))
                return RVH_PARSE_ERROR;
            acq.mpx3Depth = depth;
            acq.enabled = true;
        } else if (a == "--tdi") {
            acq.tdi = true;
            acq.enabled = true;
        } else if (const SaveOption* save = findSave(a)) {
            // The text from the table completes the message for an empty name, so --save-frames
            // asks for a prefix and the others for a file name.
            if (!takeName(save->what))
                return RVH_PARSE_ERROR;
            *save->to = value;
            acq.enabled = true;
        } else if (a == "--save-hits") {
            if (!takeValue())
                return RVH_PARSE_ERROR;
            // Not in the table of save options because its ending has to be checked. ".t3pa" needs
            // a test of its own, as it does not end in ".t3p". An empty value is shorter than each
            // ending and is refused here too.
            if (!endsWith(value, ".t3pa") && !endsWith(value, ".t3p") && !endsWith(value, ".t3r")) {
                std::fprintf(stderr,
                             "rvhost: --save-hits wants a file ending in .t3pa or .t3p (or .t3r for the raw "
                             "stream), got \"%s\"\n",
                             value.c_str());
                return RVH_PARSE_ERROR;
            }
            acq.saveHits = value;
            acq.enabled = true;
        } else if (a == "--param") {
            if (!takeValue())
                return RVH_PARSE_ERROR;
            // The first "=" separates name and value, so the value may hold further ones, and
            // "NAME=" passes with an empty value. The pairs keep the order of the command line;
            // names are not checked here.
            size_t sep = value.find('=');
            if (sep == std::string::npos || sep == 0) {
                std::fprintf(stderr, "rvhost: --param wants NAME=VALUE, got \"%s\"\n", value.c_str());
                return RVH_PARSE_ERROR;
            }
            acq.params.emplace_back(value.substr(0, sep), value.substr(sep + 1));
            acq.enabled = true;
        } else if (a == "--config-to-device" || a == "--config-from-device") {
            if (!takeName("a file name"))
                return RVH_PARSE_ERROR;
            (a == "--config-to-device" ? o.configSave : o.configLoad) = value;
        } else if (a == "--config-save" || a == "--config-load") {
            // the names of before, which did not say which way the bytes go
            std::fprintf(stderr, "rvhost: %s is now %s\n", a.c_str(),
                         a == "--config-save" ? "--config-to-device FILE (stores FILE in the device)"
                                              : "--config-from-device FILE (writes the device's settings to FILE)");
            return RVH_PARSE_ERROR;
        } else if (a == "--replace-config") {
            o.replaceConfig = true;
        } else if (a == "--show-hits") {
            // Zero is allowed, and unlike most options of the acquisition this one does not start
            // one.
            if (!takeValue() || !rvhostParseCount(a, value, 1000000, &n))
                return RVH_PARSE_ERROR;
            acq.showHits = static_cast<u32>(n);
        } else if (hasValue) {
            // The branches below take no value, so "--keep=1" ends here, as does an unknown option
            // with "=". An option that takes a value must therefore stand above this branch.
            // argv[i] is printed because a has lost the part from the "=" on.
            std::fprintf(stderr, "rvhost: unexpected argument \"%s\"\n", argv[i]);
            return RVH_PARSE_ERROR;
        } else if (a == "--acquire") {
            acq.enabled = true;
        } else if (a == "--refresh") {
            o.refresh = true;
        } else if (a == "--no-log") {
            o.showLog = false;
        } else if (a == "--log") {
            o.showLog = true;
        } else if (a == "--keep") {
            o.keep = true;
        } else if (!a.empty() && a[0] != '-' && o.plugin.empty()) {
            // The first argument without a dash is the plug-in, wherever it stands. For a second
            // one o.plugin is no longer empty, so it falls through to the error below.
            o.plugin = a;
        } else {
            std::fprintf(stderr, "rvhost: unexpected argument \"%s\"\n", a.c_str());
            return RVH_PARSE_ERROR;
        }
    }
    if (o.plugin.empty()) {
        std::fprintf(stderr, "rvhost: no plug-in given\n");
        return RVH_PARSE_ERROR;
    }
    // Asks whether --frames was given, not for its value, so "--mode dd --frames 1" is refused
    // even though it asks for just one frame.
    if (acq.dataDriven && (framesGiven || !acq.saveFrames.empty())) {
        std::fprintf(stderr, "rvhost: --frames and --save-frames are for --mode frame\n");
        return RVH_PARSE_ERROR;
    }
    if (!o.saveStreams.empty() && !acq.fast) {
        std::fprintf(stderr, "rvhost: --save-streams is for --mode fast\n");
        return RVH_PARSE_ERROR;
    }
    // Only a warning, and the parse goes on. The word is looked for anywhere in the plug-in's
    // path, folders included.
    if (!o.inis.empty() && o.plugin.find("brastel") == std::string::npos)
        std::fprintf(stderr, "rvhost: warning: --ini writes \"brastel.ini\", which only the brastel plug-in reads "
                             "(the plug-in given is %s)\n",
                     o.plugin.c_str());
    // The limit itself is refused: with --time 0.1, also the default the usage text names, a run
    // without TDI has no multi-frame to save, while 0.05 passes.
    if (!acq.saveRaw.empty() && !acq.tdi && acq.time >= 0.1) {
        // checked before the acquisition, whose frames would otherwise be lost
        std::fprintf(stderr, "rvhost: --save-raw saves the multi-frame of a burst (--time below 0.1) or of a "
                             "--tdi series: a series of single frames has none\n");
        return RVH_PARSE_ERROR;
    }
    // a series of normal frames leaves only its last frame in the device
    bool fastSeries = false;
    // The last FastAcq given decides, as the flag is set anew for each. Any value other than "0"
    // and "false" counts as on.
    for (const auto& p : acq.params)
        if (p.first == "FastAcq")
            fastSeries = p.second != "0" && p.second != "false";
    // A single frame passes without FastAcq, since the last frame of the series is then the only
    // one.
    if (!o.saveQmf.empty() && acq.frames > 1 && !fastSeries) {
        std::fprintf(stderr, "rvhost: --save-qmf saves the multi-frame of a fast series (--param FastAcq=1): a series "
                             "of %u normal frames leaves only its last frame in the device\n",
                     acq.frames);
        return RVH_PARSE_ERROR;
    }
    if (!acq.dataDriven && !acq.saveHits.empty()) {
        std::fprintf(stderr, "rvhost: --save-hits is for --mode data-driven\n");
        return RVH_PARSE_ERROR;
    }
    // multi-camera fast series: buffers for the frames asked for (the
    // device's default takes 1.3 GB per board)
    bool kv5 = false, frameBuffers = false;
    // One spec of this kind is enough, whatever other boards are attached beside it.
    for (const std::string& spec : sim.specs)
        kv5 = kv5 || rvhostSimIsKind(spec, "kv5");
    for (const auto& p : acq.params)
        frameBuffers = frameBuffers || p.first == "FastAcqFrameCount";
    // Has to wait until after the loop, as --frames may follow --sim. With "--frames 20" the
    // parameter becomes FastAcqFrameCount=20; a value the user gave with --param is left alone.
    // acq.enabled is not touched, so this does not start an acquisition by itself.
    if (kv5 && !frameBuffers)
        acq.params.emplace_back("FastAcqFrameCount", std::to_string(acq.frames));
    // Reached when the options fit together. Whether the plug-in, the device and the files can be
    // used is not settled by this result.
    return RVH_PARSE_RUN;
}
