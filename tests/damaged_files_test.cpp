// Files an operator may leave behind that used to end or hang the host: a
// plugin library whose program header table is damaged, and a log file that
// is a FIFO with no reader or a link to /dev/null (a FIFO that a collector
// reads: log_collector_test.cpp). Each case starts the service in a child
// under a time limit, on a thread with a small stack as a host may give it,
// and must end by itself with the start's own result and log lines.
#include <elf.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "elf_image.h"
#include "fixture_paths.h"
#include "install_tree.h"
#include "library_reasons.h"
#include "service_tree.h"
#include "talvern/plugin_types.h"

namespace fs = std::filesystem;
using talvern::test::ApplyLayoutDamage;
using talvern::test::ChildOptions;
using talvern::test::ElfHeader;
using talvern::test::EntryOf;
using talvern::test::LoadEntry;
using talvern::test::MoreFileThanMemoryReason;
using talvern::test::OnPagesBelowReason;
using talvern::test::kUnmappedAddress;
using talvern::test::LayoutDamage;
using talvern::test::OutsideReason;
using talvern::test::PastUserSpaceReason;
using talvern::test::PageUp;
using talvern::test::ProgramHeaders;
using talvern::test::Reported;
using talvern::test::ServiceTree;
using talvern::test::SetElfHeader;
using talvern::test::WithTableAtEnd;
using Table = std::vector<Elf64_Phdr>;

namespace {

const std::vector<std::string> kTimeLimit = {"/usr/bin/timeout", "-s", "KILL", "30"};

// The start and stop on a thread of TALVERN_STACK_KIB KiB of stack.
TALVERN_CHILD(start_on_stack) {
    const std::size_t kib = std::strtoul(std::getenv("TALVERN_STACK_KIB"), nullptr, 10);
    const std::optional<int> result = talvern::test::StartAndStopOnStack(kib * 1024);
    if (!result) return 3;
    std::cout << "start=" << *result << std::endl;
    return 0;
}

talvern::test::ChildResult StartOnStack(const ServiceTree& tree, int kib, ChildOptions options = {}) {
    options.env.emplace_back("TALVERN_STACK_KIB", std::to_string(kib));
    options.wrapper = kTimeLimit;
    return tree.runChild("start_on_stack", options);
}

// The library with its program headers moved to its end and padded with
// empty entries to `count`. The self-reference (PT_PHDR) is emptied too, so
// that the dynamic loader keeps its own copy of the moved table.
std::string WithProgramHeaders(const std::string& bytes, std::size_t count) {
    std::vector<Elf64_Phdr> table = ProgramHeaders(bytes);
    table.resize(count, Elf64_Phdr{});
    for (Elf64_Phdr& entry : table) {
        if (entry.p_type == PT_PHDR) entry = Elf64_Phdr{};
    }
    return WithTableAtEnd(bytes, table);
}

constexpr std::uint64_t kWrappingOffset = ~std::uint64_t{0} - 47;  // 2^64 - 48

std::string WrappingOffset(std::string bytes, double keep) {
    Elf64_Ehdr header = ElfHeader(bytes);
    header.e_phoff = kWrappingOffset;
    SetElfHeader(bytes, header);
    bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * keep));
    return bytes;
}

// 65534 program headers where the library has a handful: the table runs
// far past the end of the file.
std::string TableOf65534(const std::string& original) {
    std::string bytes = original;
    Elf64_Ehdr header = ElfHeader(bytes);
    header.e_phnum = 65534;
    SetElfHeader(bytes, header);
    return bytes;
}

std::string TableOf65534Reason(const std::string& path, std::uint64_t size, const Elf64_Ehdr& original) {
    return path + ": " + talvern::test::TableEndReason(original.e_phoff, 65534, size);
}

struct DamagedLibrary {
    const char* name;
    std::function<std::string(const std::string&)> damage;
    int stackKib;
    // The loader's reason for the damaged copy `path` of `size` bytes;
    // empty when the library must load.
    std::function<std::string(const std::string& path, std::uint64_t size, const Elf64_Ehdr& original)> reason;
};

void PrintTo(const DamagedLibrary& c, std::ostream* out) { *out << c.name; }

const DamagedLibrary kDamagedLibraries[] = {
    {"OffsetThatWrapsWholeFile", [](const std::string& b) { return WrappingOffset(b, 1.0); }, 2048,
     [](const std::string& path, std::uint64_t size, const Elf64_Ehdr& h) {
         return path + ": " + talvern::test::TableEndReason(kWrappingOffset, h.e_phnum, size);
     }},
    {"OffsetThatWrapsFileCutTo60Percent", [](const std::string& b) { return WrappingOffset(b, 0.6); }, 2048,
     [](const std::string& path, std::uint64_t size, const Elf64_Ehdr& h) {
         return path + ": " + talvern::test::TableEndReason(kWrappingOffset, h.e_phnum, size);
     }},
    {"TableRunsPastTheEndOn512KiB", TableOf65534, 512, TableOf65534Reason},
    {"TableRunsPastTheEndOn2MiB", TableOf65534, 2048, TableOf65534Reason},
    {"ProgramHeadersAtTheBoundOn512KiB", [](const std::string& b) { return WithProgramHeaders(b, 128); }, 512,
     [](const std::string&, std::uint64_t, const Elf64_Ehdr&) { return std::string(); }},
    {"ProgramHeadersOnePastTheBoundOn512KiB", [](const std::string& b) { return WithProgramHeaders(b, 129); },
     512,
     [](const std::string& path, std::uint64_t, const Elf64_Ehdr&) {
         return path + ": " + talvern::test::CountReason(129);
     }},
    // Wholly inside the file: dlopen would copy 3.5 MiB of it onto the stack.
    {"ProgramHeaders65534AtTheEndOn512KiB", [](const std::string& b) { return WithProgramHeaders(b, 65534); }, 512,
     [](const std::string& path, std::uint64_t, const Elf64_Ehdr&) {
         return path + ": " + talvern::test::CountReason(65534);
     }},
};

class DamagedPluginLibrary : public ::testing::TestWithParam<DamagedLibrary> {};

// The library serves the "Base" plugin serverPlugin: a refused load fails
// the start with 0x80070278 and the loader's reason in the log.
TEST_P(DamagedPluginLibrary, IsRefusedBeforeDlopenOrLoads) {
    const DamagedLibrary& c = GetParam();
    ServiceTree tree({"serverPlugin"}, {});
    tree.writeLogSettings("<level>debug</level>");
    const std::string original = talvern::test::ReadFile(talvern::test::kFixturePlugin);
    ASSERT_GE(original.size(), sizeof(Elf64_Ehdr));
    const std::string bytes = c.damage(original);
    const fs::path library = tree.write("lib/plugins/libfixture_plugin.so", bytes);

    const auto child = StartOnStack(tree, c.stackKib);
    ASSERT_EQ(child.status, 0) << child.output << tree.log();
    const std::string reason = c.reason(library.string(), bytes.size(), ElfHeader(original));
    if (reason.empty()) {
        EXPECT_EQ(Reported(child.output, "start"), "0") << tree.log();
        EXPECT_NE(tree.log().find("successfully started 'serverPlugin'"), std::string::npos) << tree.log();
        return;
    }
    EXPECT_EQ(Reported(child.output, "start"), std::to_string(RESULT_NO_INTERFACE)) << tree.log();
    const std::string line = "[error] couldn't initialize the 'serverPlugin' loader (" + library.string() +
                             "), error=1627, msg='" + reason + "'";
    bool found = false;
    for (const std::string& message : tree.messages()) found = found || message == line;
    EXPECT_TRUE(found) << "no line: " << line << "\n" << tree.log();
}

INSTANTIATE_TEST_SUITE_P(Headers, DamagedPluginLibrary, ::testing::ValuesIn(kDamagedLibraries),
                         [](const ::testing::TestParamInfo<DamagedLibrary>& info) { return info.param.name; });

// Program headers that contradict the layout that the dynamic loader and
// the unwinder assume, one or two fields of the fixture plugin's table
// changed (three for PT_GNU_PROPERTY, which the fixture lacks). The damaged
// library serves "updatePlugin", between two sound copies loaded before and
// after it. Without the check each ended the start as its comment says.
const LayoutDamage kDamagedLayouts[] = {
    // SIGSEGV in dlopen, reading the dynamic section.
    {"DynamicOutsideEverySegment", [](Table& t) { t[EntryOf(t, PT_DYNAMIC)].p_vaddr = 0x100000000; },
     [](const Table& t, const Elf64_Ehdr&) { return OutsideReason(t, PT_DYNAMIC); }},
    // Read from the first segment's bytes: SIGSEGV.
    {"DynamicAtTheWrongDistance", [](Table& t) { t[EntryOf(t, PT_DYNAMIC)].p_vaddr = 0x1000; },
     [](const Table& t, const Elf64_Ehdr&) { return OutsideReason(t, PT_DYNAMIC); }},
    // dlopen takes the last one: SIGSEGV while relocating.
    {"SecondDynamic", [](Table& t) { t[EntryOf(t, PT_NOTE)].p_type = PT_DYNAMIC; },
     [](const Table& t, const Elf64_Ehdr&) {
         return talvern::test::SecondDynamicReason(EntryOf(t, PT_DYNAMIC), EntryOf(t, PT_DYNAMIC, 1));
     }},
    // Aligned to 8, notes are read for properties: SIGSEGV there (all three).
    {"PropertyNoteOutsideEverySegment",
     [](Table& t) {
         Elf64_Phdr& note = t[EntryOf(t, PT_NOTE)];
         note.p_align = 8;
         note.p_vaddr = kUnmappedAddress;
     },
     [](const Table& t, const Elf64_Ehdr&) { return OutsideReason(t, PT_NOTE); }},
    {"PropertyNoteLargerThanItsSegment",
     [](Table& t) {
         Elf64_Phdr& note = t[EntryOf(t, PT_NOTE)];
         note.p_align = 8;
         note.p_memsz = std::uint64_t{1} << 40;
     },
     [](const Table& t, const Elf64_Ehdr&) { return OutsideReason(t, PT_NOTE); }},
    {"PropertyOutsideEverySegment",
     [](Table& t) {
         Elf64_Phdr& note = t[EntryOf(t, PT_NOTE)];
         note.p_type = PT_GNU_PROPERTY;
         note.p_align = 8;
         note.p_vaddr = kUnmappedAddress;
     },
     [](const Table& t, const Elf64_Ehdr&) { return OutsideReason(t, PT_GNU_PROPERTY); }},
    // dlopen reads the program headers again through it: SIGSEGV.
    {"PhdrOutsideEverySegment",
     [](Table& t) {
         Elf64_Phdr& stack = t[EntryOf(t, PT_GNU_STACK)];
         stack.p_type = PT_PHDR;
         stack.p_vaddr = kUnmappedAddress;
     },
     [](const Table& t, const Elf64_Ehdr& h) { return talvern::test::NotTheTableReason(t, EntryOf(t, PT_PHDR), h); }},
    // Made read-only after relocation: SIGSEGV (both).
    {"RelroLargerThanItsSegment", [](Table& t) { t[EntryOf(t, PT_GNU_RELRO)].p_memsz = 0x80000000; },
     [](const Table& t, const Elf64_Ehdr&) { return OutsideReason(t, PT_GNU_RELRO); }},
    // Just past the data segment: its last page, with .data and .bss, is
    // made read-only.
    {"RelroPastItsSegment",
     [](Table& t) {
         const Elf64_Phdr& data = t[LoadEntry(t, 3)];
         t[EntryOf(t, PT_GNU_RELRO)].p_vaddr = PageUp(data.p_vaddr + data.p_memsz) - 0x100;
     },
     [](const Table& t, const Elf64_Ehdr&) { return OutsideReason(t, PT_GNU_RELRO); }},
    // Out of order or overlapping, segments are mapped past the range that
    // dlopen reserved, over what lies above it: SIGSEGV (the first two); the
    // last made the next, sound plugin fail as "O: cannot open shared object
    // file".
    {"SecondSegmentFarAbove", [](Table& t) { t[LoadEntry(t, 1)].p_vaddr = 0x1000000; },
     [](const Table& t, const Elf64_Ehdr&) { return OnPagesBelowReason(t, LoadEntry(t, 2), LoadEntry(t, 1)); }},
    {"FirstSegmentOverTheOthers",
     [](Table& t) {
         const Elf64_Phdr& last = t[LoadEntry(t, 3)];
         t[LoadEntry(t, 0)].p_memsz = last.p_vaddr + last.p_memsz + 0x3000 - t[LoadEntry(t, 0)].p_vaddr;
     },
     [](const Table& t, const Elf64_Ehdr&) { return OnPagesBelowReason(t, LoadEntry(t, 1), LoadEntry(t, 0)); }},
    {"EhFrameMadeLoadable", [](Table& t) { t[EntryOf(t, PT_GNU_EH_FRAME)].p_type = PT_LOAD; },
     [](const Table& t, const Elf64_Ehdr&) { return OnPagesBelowReason(t, LoadEntry(t, 4), LoadEntry(t, 3)); }},
    // Mapped past the reserved range, over the symbols of a library above:
    // no signal, but the next, sound plugin fails with "undefined symbol"
    // (both).
    {"DataWithMoreFileThanMemory", [](Table& t) { t[LoadEntry(t, 3)].p_filesz = t[LoadEntry(t, 3)].p_memsz + 0xf80; },
     [](const Table& t, const Elf64_Ehdr&) { return MoreFileThanMemoryReason(t, LoadEntry(t, 3)); }},
    {"DataEndWraps", [](Table& t) { t[LoadEntry(t, 3)].p_memsz = std::uint64_t{0} - 0xcd8; },
     [](const Table& t, const Elf64_Ehdr&) { return PastUserSpaceReason(t, LoadEntry(t, 3)); }},
    // A segment gone, what lay in it lies nowhere: SIGSEGV (both).
    {"FirstSegmentRemoved", [](Table& t) { t[LoadEntry(t, 0)].p_type = PT_NULL; },
     [](const Table& t, const Elf64_Ehdr&) { return OutsideReason(t, PT_NOTE); }},
    {"DataSegmentRemoved", [](Table& t) { t[LoadEntry(t, 3)].p_type = PT_NULL; },
     [](const Table& t, const Elf64_Ehdr&) { return OutsideReason(t, PT_DYNAMIC); }},
};

class DamagedProgramHeaders : public ::testing::TestWithParam<LayoutDamage> {};

TEST_P(DamagedProgramHeaders, AreRefusedWhileTheNeighboursWork) {
    const LayoutDamage& c = GetParam();
    ServiceTree tree({}, {"UpdateServer"});
    tree.writeLogSettings("<level>debug</level>");
    tree.writeCatalogueOfLibraries(
        {{"serverPlugin", "libbefore.so"}, {"updatePlugin", "libdamaged.so"}, {"syncKitsPlugin", "libafter.so"}});
    tree.copy(talvern::test::kFixturePlugin, "lib/plugins/libbefore.so");
    tree.copy(talvern::test::kFixturePlugin, "lib/plugins/libafter.so");

    std::string bytes = talvern::test::ReadFile(talvern::test::kFixturePlugin);
    // As the linker wrote them: four loadable segments first.
    ASSERT_EQ(LoadEntry(ProgramHeaders(bytes), 3), 3u);
    const std::string reason = ApplyLayoutDamage(c, bytes);
    const fs::path library = tree.write("lib/plugins/libdamaged.so", bytes);

    const auto child = StartOnStack(tree, 2048, talvern::test::WithJournal(tree));
    ASSERT_EQ(child.status, 0) << child.output << tree.log();
    EXPECT_EQ(Reported(child.output, "start"), "0") << tree.log();
    const std::string line = "[error] couldn't initialize the 'updatePlugin' loader (" + library.string() +
                             "), error=1627, msg='" + library.string() + ": " + reason + "'";
    bool found = false;
    for (const std::string& message : tree.messages()) found = found || message == line;
    EXPECT_TRUE(found) << "no line: " << line << "\n" << tree.log();
    EXPECT_EQ(tree.journal(), (std::vector<std::string>{"create serverPlugin", "init serverPlugin",
                                                        "create syncKitsPlugin", "init syncKitsPlugin",
                                                        "start serverPlugin", "start syncKitsPlugin",
                                                        "stop serverPlugin", "stop syncKitsPlugin",
                                                        "uninit serverPlugin", "destroy serverPlugin",
                                                        "uninit syncKitsPlugin", "destroy syncKitsPlugin"}))
        << tree.log();
}

INSTANTIATE_TEST_SUITE_P(Layout, DamagedProgramHeaders, ::testing::ValuesIn(kDamagedLayouts),
                         [](const ::testing::TestParamInfo<LayoutDamage>& info) { return info.param.name; });

// The log file var/log/talvern/talvern.log as something other than a file.
enum class LogKind { fifoWithoutReader, linkToFifoWithoutReader, devNull };

struct LogCase {
    const char* name;
    LogKind kind;
};

void PrintTo(const LogCase& c, std::ostream* out) { *out << c.name; }

class SpecialLogFile : public ::testing::TestWithParam<LogCase> {};

TEST_P(SpecialLogFile, EndsTheStartByItself) {
    const LogCase& c = GetParam();
    ServiceTree tree({"serverPlugin"}, {});
    fs::create_directories(tree.path("var/log/talvern"));
    const fs::path log = tree.logFile();
    const fs::path fifo = c.kind == LogKind::linkToFifoWithoutReader ? tree.path("collector.fifo") : log;
    if (c.kind == LogKind::devNull) {
        fs::create_symlink("/dev/null", log);
    } else {
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        if (fifo != log) fs::create_symlink(fifo, log);
    }

    const auto child = StartOnStack(tree, 512);
    ASSERT_EQ(child.status, 0) << child.output;
    const std::string start = Reported(child.output, "start");
    switch (c.kind) {
        case LogKind::fifoWithoutReader:
        case LogKind::linkToFifoWithoutReader: {
            EXPECT_EQ(start, "-1") << child.output;
            // Through the logger that was the default before: the console.
            const std::string refused = "[error] setup_logger(): " + log.string() + ": a FIFO with no reader\n";
            EXPECT_NE(child.output.find(refused), std::string::npos) << child.output;
            EXPECT_NE(child.output.find("[info] init_libs() failed\n"), std::string::npos) << child.output;
            EXPECT_TRUE(fs::is_fifo(log));
            break;
        }
        case LogKind::devNull:
            EXPECT_EQ(start, "0") << child.output;
            EXPECT_EQ(fs::read_symlink(log), "/dev/null");
            break;
    }
}

const LogCase kLogCases[] = {
    {"FifoWithoutReader", LogKind::fifoWithoutReader},
    {"LinkToFifoWithoutReader", LogKind::linkToFifoWithoutReader},
    {"LinkToDevNull", LogKind::devNull},
};

INSTANTIATE_TEST_SUITE_P(Log, SpecialLogFile, ::testing::ValuesIn(kLogCases),
                         [](const ::testing::TestParamInfo<LogCase>& info) { return info.param.name; });

}  // namespace
