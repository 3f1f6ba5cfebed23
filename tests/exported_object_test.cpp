#include "components/exported_object.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "elf_image.h"
#include "fixture_paths.h"
#include "install_tree.h"
#include "library_reasons.h"
#include "log_capture.h"
#include "maps.h"
#include "probe.h"

namespace {

using talvern::test::IsMapped;
using Journal = std::vector<std::string>;

class ExportedObjectTest : public ::testing::Test {
protected:
    // Journal and behaviours live in the probe, outside the loader, and would otherwise carry over
    // from the test before.
    void SetUp() override { probe::reset(); }

    // A loader without an object looks the same whether its load failed, it was unloaded, or its
    // destroy threw.
    static void ExpectEmpty(const ExportedObject<IServPlugin>& loader) {
        EXPECT_EQ(loader.plugin(), nullptr);
        EXPECT_EQ(loader.name(), "");
    }
};

struct FailedLoad {
    const char* label;
    std::string path;
    probe::Behaviour behaviour;
    // What Load must return: the plugin's own code where creation refused, otherwise one of the
    // RESULT_ values.
    int expected;
    Journal journal;
    std::string reason;  // failure() afterwards
};

// What the dynamic loader itself says about a path that it refuses.
std::string DlopenText(const std::string& path) {
    // Asking dlopen at run time keeps the expected text independent of the C library's wording.
    // Should dlopen accept the path, the text in parentheses matches no failure and shows up in
    // the test output.
    void* handle = dlopen(path.c_str(), RTLD_NOW);
    if (handle != nullptr) {
        dlclose(handle);
        return "(dlopen accepted " + path + ")";
    }
    // dlerror may return null, from which a std::string must not be built.
    const char* text = dlerror();
    return text != nullptr ? text : "";
}

// What the dynamic loader says about a symbol that a library lacks.
std::string DlsymText(const std::string& path, const char* symbol) {
    void* handle = dlopen(path.c_str(), RTLD_NOW);
    if (handle == nullptr) return "(dlopen refused " + path + ")";
    // Clears any older error, so that the text read after dlsym belongs to this lookup.
    dlerror();
    void* found = dlsym(handle, symbol);
    const char* text = dlerror();
    // The text is copied into a string before dlclose, which may overwrite the buffer that dlerror
    // returned.
    std::string result = found != nullptr ? "(found " + std::string(symbol) + ")" : text != nullptr ? text : "";
    dlclose(handle);
    return result;
}

// The code that VhCreateObject returns and whether it stores an object are set separately, because
// the loader has to cope with a refusal that still stored one and with a success that stored none.
probe::Behaviour Creating(int result, bool storesObject) {
    probe::Behaviour b;
    b.createResult = result;
    b.createStoresObject = storesObject;
    return b;
}

// Creation succeeds, but the object answers null when asked for IServPlugin.
probe::Behaviour WithoutPluginInterface() {
    probe::Behaviour b;
    b.nullPluginInterface = true;
    return b;
}

// The journal column shows who cleans up. With Creating(5, true), Load returns 5 and the stored
// object is destroyed; with Creating(5, false) there is nothing to destroy. Creating(0, false)
// reports success without an object, which Load turns into RESULT_NO_INTERFACE.
TEST_F(ExportedObjectTest, EveryFailedLoadGivesItsCodeAndLeavesNothingBehind) {
    using namespace talvern::test;
    const std::vector<FailedLoad> cases = {
        {"missing file", "/nonexistent/libnothing.so", {}, RESULT_FUNCTION_FAILED, {},
         DlopenText("/nonexistent/libnothing.so")},
        // dlopen of "" opens the program itself, which has no entry point.
        {"empty path", "", {}, RESULT_FUNCTION_FAILED, {}, DlsymText("", "VhCreateObject")},
        {"not a library", std::string(kSourceDir) + "/tests/CMakeLists.txt", {}, RESULT_FUNCTION_FAILED, {},
         DlopenText(std::string(kSourceDir) + "/tests/CMakeLists.txt")},
        {"unresolved symbol", kFixturePluginUnresolved, {}, RESULT_FUNCTION_FAILED, {},
         DlopenText(kFixturePluginUnresolved)},
        {"no VhCreateObject", kFixturePluginNoCreate, {}, RESULT_FUNCTION_FAILED, {},
         std::string(kFixturePluginNoCreate) + ": undefined symbol: VhCreateObject"},
        {"no VhDestroyObject", kFixturePluginNoDestroy, {}, RESULT_FUNCTION_FAILED, {},
         std::string(kFixturePluginNoDestroy) + ": undefined symbol: VhDestroyObject"},
        // The library and its entry points were had: nothing for failure() to say.
        {"creation refused, object stored", kFixturePlugin, Creating(5, true), 5, {"create A", "destroy A"}, ""},
        {"creation refused, nothing stored", kFixturePlugin, Creating(5, false), 5, {"create A"}, ""},
        {"negative code passed through", kFixturePlugin, Creating(-7, true), -7, {"create A", "destroy A"}, ""},
        {"success without an object", kFixturePlugin, Creating(0, false), RESULT_NO_INTERFACE, {"create A"}, ""},
        {"no IServPlugin", kFixturePlugin, WithoutPluginInterface(), RESULT_NO_INTERFACE,
         {"create A", "destroy A"}, ""},
    };
    for (const FailedLoad& c : cases) {
        SCOPED_TRACE(c.label);
        probe::reset();
        probe::set_behaviour("A", c.behaviour);
        {
            // The loader's scope ends before the journal is compared, so a second destroy from its
            // destructor would be noticed.
            ExportedObject<IServPlugin> loader;
            EXPECT_EQ(loader.Load(c.path.c_str(), "A"), c.expected);
            EXPECT_EQ(loader.failure(), c.reason);
            ExpectEmpty(loader);
            EXPECT_EQ(loader.QueryInterface(&IID_IServPlugin), nullptr);
            // An empty path names no file that could be looked for among the mappings.
            if (!c.path.empty()) {
                EXPECT_FALSE(IsMapped(c.path));
            }
        }
        EXPECT_EQ(probe::journal(), c.journal);
        EXPECT_EQ(probe::live_objects(), 0);
    }
}

TEST_F(ExportedObjectTest, LoadKeepsTheLibraryAndUnloadDestroysThroughIt) {
    ExportedObject<IServPlugin> loader;
    std::string name = "A";
    ASSERT_EQ(loader.Load(talvern::test::kFixturePlugin, name.c_str()), RESULT_OK);
    // The loader keeps its own copy of the name for VhDestroyObject.
    name = "changed";
    EXPECT_NE(loader.plugin(), nullptr);
    EXPECT_EQ(loader.name(), "A");
    EXPECT_TRUE(IsMapped(talvern::test::kFixturePlugin));
    EXPECT_EQ(probe::live_objects(), 1);
    EXPECT_EQ(probe::journal(), (Journal{"create A"}));

    loader.Unload();
    ExpectEmpty(loader);
    EXPECT_FALSE(IsMapped(talvern::test::kFixturePlugin));
    EXPECT_EQ(probe::journal(), (Journal{"create A", "destroy A"}));
    EXPECT_EQ(probe::live_objects(), 0);

    // With nothing loaded, Unload does nothing: the journal stays at two entries.
    loader.Unload();
    EXPECT_EQ(probe::journal().size(), 2u);
}

TEST_F(ExportedObjectTest, DestructorUnloads) {
    {
        ExportedObject<IServPlugin> loader;
        ASSERT_EQ(loader.Load(talvern::test::kFixturePlugin, "A"), RESULT_OK);
    }
    EXPECT_EQ(probe::journal(), (Journal{"create A", "destroy A"}));
    EXPECT_FALSE(IsMapped(talvern::test::kFixturePlugin));
}

// The old object is destroyed before the new one is created, even when both come from the same
// library, so two objects of one loader never exist side by side.
TEST_F(ExportedObjectTest, LoadOnALoadedLoaderUnloadsFirst) {
    ExportedObject<IServPlugin> loader;
    ASSERT_EQ(loader.Load(talvern::test::kFixturePlugin, "A"), RESULT_OK);
    ASSERT_EQ(loader.Load(talvern::test::kFixturePlugin, "B"), RESULT_OK);
    EXPECT_EQ(probe::journal(), (Journal{"create A", "destroy A", "create B"}));
    EXPECT_EQ(loader.name(), "B");

    // A failing load of another library still disposes of the loaded one.
    EXPECT_EQ(loader.Load(talvern::test::kFixturePluginNoCreate, "C"), RESULT_FUNCTION_FAILED);
    EXPECT_EQ(probe::journal(), (Journal{"create A", "destroy A", "create B", "destroy B"}));
    EXPECT_FALSE(IsMapped(talvern::test::kFixturePlugin));
    ExpectEmpty(loader);

    // A failed load does not spoil the loader; the next one works as on a new loader.
    ASSERT_EQ(loader.Load(talvern::test::kFixturePlugin, "A"), RESULT_OK);
    EXPECT_TRUE(IsMapped(talvern::test::kFixturePlugin));
}

// An empty loader answers null for an identifier that the plugin itself would answer. Once loaded,
// the three interfaces the plugin has come back at the same address as plugin(), and IServMain,
// which it does not have, gives null.
TEST_F(ExportedObjectTest, QueryInterfaceAsksTheCreatedObject) {
    ExportedObject<IServPlugin> loader;
    EXPECT_EQ(loader.QueryInterface(&IID_IVhBaseInterface), nullptr);
    loader.Unload();
    EXPECT_TRUE(probe::journal().empty());

    ASSERT_EQ(loader.Load(talvern::test::kFixturePlugin, "A"), RESULT_OK);
    void* plugin = loader.plugin();
    EXPECT_EQ(loader.QueryInterface(&IID_IServPlugin), plugin);
    EXPECT_EQ(loader.QueryInterface(&IID_IVhBaseInterface), plugin);
    EXPECT_EQ(loader.QueryInterface(&IID_ITestService), plugin);
    EXPECT_EQ(loader.QueryInterface(&IID_IServMain), nullptr);
    EXPECT_EQ(probe::journal(), (Journal{"create A"}));
}

// Where the loadable segments of a library lie in its file.
struct LoadSegment {
    std::uint64_t offset, size;
    // The first byte after the segment, so a file must have at least this many bytes to hold it.
    std::uint64_t end() const { return offset + size; }
};

std::vector<LoadSegment> LoadSegments(const std::string& file) {
    const std::string bytes = talvern::test::ReadFile(file);
    if (bytes.size() < sizeof(Elf64_Ehdr)) return {};
    std::vector<LoadSegment> segments;
    for (const Elf64_Phdr& ph : talvern::test::ProgramHeaders(bytes)) {
        if (ph.p_type == PT_LOAD) segments.push_back({ph.p_offset, ph.p_filesz});
    }
    return segments;
}

class LibraryFiles : public ExportedObjectTest {
protected:
    // A copy of the fixture plugin cut to `size` bytes.
    std::string CutCopy(const std::string& fileName, std::uint64_t size) const {
        const auto copy = tree.copy(talvern::test::kFixturePlugin, fileName);
        std::filesystem::resize_file(copy, size);
        return copy.string();
    }

    // Each test gets its own tree, as the test framework builds a new fixture object for each one.
    talvern::test::InstallTree tree;
};

// Cut inside a loadable segment, a library would be mapped past the end of
// its file, and the first touch of such a page raises SIGBUS inside dlopen.
TEST_F(LibraryFiles, ALibraryCutShortInsideItsLoadableSegmentsIsRefused) {
    const std::vector<LoadSegment> segments = LoadSegments(talvern::test::kFixturePlugin);
    ASSERT_GE(segments.size(), 2u);
    // The furthest end of any segment, so the result does not depend on their order. Segments
    // covering bytes 0 to 1200 and 4096 to 5000 give 5000.
    std::uint64_t needed = 0;
    for (const LoadSegment& s : segments) needed = std::max(needed, s.end());
    // Without bytes after the segments, the copy cut to exactly this size at the end would not be
    // cut at all.
    ASSERT_LT(needed, std::filesystem::file_size(talvern::test::kFixturePlugin)) << "nothing after the segments";

    struct Cut {
        const char* label;
        std::uint64_t size;
    };
    // The last cut and the whole copy below enclose the limit: if the segments end at 5000, a file
    // of 4999 bytes is refused and one of 5000 loads.
    const Cut cuts[] = {
        {"inside the first segment", segments.front().offset + segments.front().size / 2},
        {"inside the last segment", segments.back().offset + segments.back().size / 2},
        {"one byte short of the segments' end", needed - 1},
    };
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.label);
        probe::reset();
        const std::string path = CutCopy("cut/lib" + std::to_string(cut.size) + ".so", cut.size);
        ExportedObject<IServPlugin> loader;
        EXPECT_EQ(loader.Load(path.c_str(), "A"), RESULT_FUNCTION_FAILED);
        EXPECT_EQ(loader.failure(), path + ": truncated: a loadable segment ends at byte " + std::to_string(needed) +
                                        ", the file has " + std::to_string(cut.size));
        ExpectEmpty(loader);
        EXPECT_FALSE(IsMapped(path));
        EXPECT_TRUE(probe::journal().empty());
    }

    // What lies beyond the segments (section headers, symbols for debuggers)
    // is not needed to load.
    const std::string whole = CutCopy("cut/libwhole.so", needed);
    ExportedObject<IServPlugin> loader;
    EXPECT_EQ(loader.Load(whole.c_str(), "A"), RESULT_OK);
    EXPECT_EQ(loader.failure(), "");
}

// Cut inside its program header table, a library is refused as truncated
// before dlopen, which would reserve the whole table on the stack first.
TEST_F(LibraryFiles, ALibraryCutShortInsideItsProgramHeaderTableIsRefused) {
    const Elf64_Ehdr header = talvern::test::ElfHeader(talvern::test::ReadFile(talvern::test::kFixturePlugin));
    const std::uint64_t tableEnd = header.e_phoff + header.e_phnum * sizeof(Elf64_Phdr);
    for (const std::uint64_t size : {std::uint64_t{sizeof(Elf64_Ehdr) + 8}, tableEnd - 1}) {
        SCOPED_TRACE(size);
        const std::string path = CutCopy("libtable" + std::to_string(size) + ".so", size);
        ExportedObject<IServPlugin> loader;
        EXPECT_EQ(loader.Load(path.c_str(), "A"), RESULT_FUNCTION_FAILED);
        EXPECT_EQ(loader.failure(), path + ": truncated: the program header table ends at byte " +
                                        std::to_string(tableEnd) + ", the file has " + std::to_string(size));
        ExpectEmpty(loader);
    }
    // Cut right behind the table, the segments are what is missing.
    const std::string path = CutCopy("libtableonly.so", tableEnd);
    ExportedObject<IServPlugin> loader;
    EXPECT_EQ(loader.Load(path.c_str(), "A"), RESULT_FUNCTION_FAILED);
    EXPECT_NE(loader.failure().find(": truncated: a loadable segment ends at byte "), std::string::npos)
        << loader.failure();
}

// The program headers may lie anywhere in the file; here they are moved to
// its end, past what a first read of the file's start takes in.
TEST_F(LibraryFiles, ProgramHeadersFarFromTheStartAreReadToo) {
    const std::string original = talvern::test::ReadFile(talvern::test::kFixturePlugin);
    const std::vector<Elf64_Phdr> table = talvern::test::ProgramHeaders(original);
    std::size_t last = 0;
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i].p_type == PT_LOAD) last = i;

    for (const bool overlong : {false, true}) {
        SCOPED_TRACE(overlong ? "a segment runs past the end" : "intact");
        std::vector<Elf64_Phdr> segments = table;
        // The size of the file with its table moved, overlong entry or not.
        const std::uint64_t fileSize = talvern::test::WithTableAtEnd(original, table).size();
        if (overlong) segments[last].p_filesz = fileSize;
        const std::string bytes = talvern::test::WithTableAtEnd(original, segments);
        ASSERT_GT(talvern::test::ElfHeader(bytes).e_phoff, 4096u);
        const std::string path = tree.write(overlong ? "libfar-overlong.so" : "libfar.so", bytes).string();

        ExportedObject<IServPlugin> loader;
        if (overlong) {
            EXPECT_EQ(loader.Load(path.c_str(), "A"), RESULT_FUNCTION_FAILED);
            EXPECT_EQ(loader.failure(), path + ": truncated: a loadable segment ends at byte " +
                                            std::to_string(segments[last].p_offset + fileSize) + ", the file has " +
                                            std::to_string(fileSize));
        } else {
            EXPECT_EQ(loader.Load(path.c_str(), "A"), RESULT_OK) << loader.failure();
        }
    }
}

TEST_F(LibraryFiles, WhatIsNotARegularFileIsRefusedWithoutWaiting) {
    // A FIFO without a writer would block dlopen for good: fail instead.
    alarm(20);
    const std::string fifo = tree.path("plugin.fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string socketPath = tree.path("plugin.sock").string();
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, so that the terminating null copied by strcpy fits into sun_path as well.
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    // Binding is what creates the socket's entry in the file system.
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Links are followed: what counts is the type of the target, while the error text names the
    // path as it was given.
    const std::string zeroLink = tree.path("libzero.so").string();
    std::filesystem::create_symlink("/dev/zero", zeroLink);
    const std::string fifoLink = tree.path("libfifo.so").string();
    std::filesystem::create_symlink(fifo, fifoLink);

    for (const std::string& path : {fifo, socketPath, std::string("/dev/null"), zeroLink, fifoLink}) {
        SCOPED_TRACE(path);
        ExportedObject<IServPlugin> loader;
        EXPECT_EQ(loader.Load(path.c_str(), "A"), RESULT_FUNCTION_FAILED);
        EXPECT_EQ(loader.failure(), path + ": not a regular file");
        ExpectEmpty(loader);
    }
    close(fd);
    // Cancels the alarm, which would otherwise go off during a later test.
    alarm(0);
}

// The fixture plugin with its ELF header changed by `damage`.
std::string WithHeader(void (*damage)(Elf64_Ehdr&)) {
    std::string bytes = talvern::test::ReadFile(talvern::test::kFixturePlugin);
    Elf64_Ehdr header = talvern::test::ElfHeader(bytes);
    damage(header);
    talvern::test::SetElfHeader(bytes, header);
    return bytes;
}

void OtherMachine(Elf64_Ehdr& h) { h.e_machine = EM_AARCH64 + EM_X86_64 - h.e_machine; }

// Whatever dlopen refuses safely by itself keeps its own text: a file that
// is no ELF file of this machine's class, byte order and entry size, and
// one whose header dlopen refuses while its program headers are sound.
TEST_F(LibraryFiles, WhatDlopenRefusesSafelyKeepsItsText) {
    const std::string headerCut = CutCopy("libheader.so", sizeof(Elf64_Ehdr) / 2);
    const std::string empty = CutCopy("libempty.so", 0);
    const std::string directory = tree.path("etc").string();
    const std::string loop = tree.path("libloop.so").string();
    std::filesystem::create_symlink(loop, loop);
    const std::string underFile = std::string(talvern::test::kFixturePlugin) + "/libinside.so";

    struct Field {
        const char* file;
        void (*damage)(Elf64_Ehdr&);
    };
    const Field fields[] = {
        // Not examined further; a table offset that wraps is harmless behind them.
        {"libphentsize.so",
         [](Elf64_Ehdr& h) {
             h.e_phentsize = sizeof(Elf32_Phdr);
             h.e_phoff = ~std::uint64_t{0} - 47;
         }},
        {"libclass.so",
         [](Elf64_Ehdr& h) {
             h.e_ident[EI_CLASS] = ELFCLASS32;
             h.e_phoff = ~std::uint64_t{0} - 47;
         }},
        {"libdata.so",
         [](Elf64_Ehdr& h) {
             h.e_ident[EI_DATA] = ELFDATA2MSB + ELFDATA2LSB - h.e_ident[EI_DATA];
             h.e_phoff = ~std::uint64_t{0} - 47;
         }},
        // Examined, and found sound.
        {"libmachine.so", OtherMachine},
        {"libtype.so", [](Elf64_Ehdr& h) { h.e_type = ET_REL; }},
        {"libversion.so", [](Elf64_Ehdr& h) { h.e_version = EV_NONE; }},
    };
    std::vector<std::string> paths = {headerCut, empty, directory, loop, underFile};
    for (const Field& field : fields) paths.push_back(tree.write(field.file, WithHeader(field.damage)).string());

    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const std::string text = DlopenText(path);
        ASSERT_NE(text.find(path), std::string::npos) << text;
        ExportedObject<IServPlugin> loader;
        EXPECT_EQ(loader.Load(path.c_str(), "A"), RESULT_FUNCTION_FAILED);
        EXPECT_EQ(loader.failure(), text);
        ExpectEmpty(loader);
    }
}

// The table and the segments of every ELF file of this machine's class,
// byte order and entry size are examined, whatever the rest of its header
// says: a file that dlopen would refuse by its header anyway gets the
// loader's reason instead of dlopen's text.
TEST_F(LibraryFiles, TheProgramHeadersAreExaminedWhateverTheRestOfTheHeaderSays) {
    using namespace talvern::test;
    const Elf64_Ehdr sound = ElfHeader(ReadFile(kFixturePlugin));
    const std::uint64_t size = std::filesystem::file_size(kFixturePlugin);
    constexpr std::uint64_t kWrapping = ~std::uint64_t{0} - 47;
    struct Table {
        const char* label;
        void (*damage)(Elf64_Ehdr&);
        std::string reason;
    };
    const Table tables[] = {
        {"offset that wraps", [](Elf64_Ehdr& h) { h.e_phoff = kWrapping; },
         TableEndReason(kWrapping, sound.e_phnum, size)},
        {"past the end", [](Elf64_Ehdr& h) { h.e_phnum = 65534; }, TableEndReason(sound.e_phoff, 65534, size)},
        {"empty", [](Elf64_Ehdr& h) { h.e_phnum = 0; }, "no loadable segment"},
    };
    struct Header {
        const char* label;
        void (*damage)(Elf64_Ehdr&);
    };
    const Header headers[] = {
        {"sound", [](Elf64_Ehdr&) {}},
        {"other machine", OtherMachine},
        {"relocatable", [](Elf64_Ehdr& h) { h.e_type = ET_REL; }},
        {"ident version", [](Elf64_Ehdr& h) { h.e_ident[EI_VERSION] = EV_NONE; }},
        {"OS ABI", [](Elf64_Ehdr& h) { h.e_ident[EI_OSABI] = ELFOSABI_SOLARIS; }},
        {"version", [](Elf64_Ehdr& h) { h.e_version = EV_NONE; }},
    };
    int file = 0;
    for (const Table& table : tables) {
        for (const Header& header : headers) {
            SCOPED_TRACE(std::string(table.label) + ", " + header.label);
            std::string bytes = ReadFile(kFixturePlugin);
            Elf64_Ehdr damaged = ElfHeader(bytes);
            table.damage(damaged);
            header.damage(damaged);
            SetElfHeader(bytes, damaged);
            const std::string path = tree.write("lib" + std::to_string(++file) + ".so", bytes).string();
            // dlopen refuses these by the header, before it reads the table.
            if (std::string(header.label) != "sound") {
                EXPECT_NE(DlopenText(path).find(path), std::string::npos);
            }
            ExportedObject<IServPlugin> loader;
            EXPECT_EQ(loader.Load(path.c_str(), "A"), RESULT_FUNCTION_FAILED);
            EXPECT_EQ(loader.failure(), path + ": " + table.reason);
        }
    }
}

// A VhDestroyObject that destroys and then throws.
class ThrowingDestroy : public ExportedObjectTest {
protected:
    // Static, so that the lambdas in the table below can use it without a capture; only lambdas
    // without one convert to plain function pointers.
    static constexpr const char* kLibrary = talvern::test::kFixturePluginDestroyThrows;
};

// In the second case, the exception comes from disposing of A, before anything is created for B.
// That is why both cases expect the same journal, without "create B".
TEST_F(ThrowingDestroy, TheObjectIsHandedOverOnceAndTheExceptionPassesOn) {
    struct Case {
        const char* label;
        void (*unload)(ExportedObject<IServPlugin>&);
        Journal journal;
    };
    const Case cases[] = {
        {"Unload", [](ExportedObject<IServPlugin>& l) { l.Unload(); }, {"create A", "destroy A"}},
        {"Load of another", [](ExportedObject<IServPlugin>& l) { l.Load(kLibrary, "B"); }, {"create A", "destroy A"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        probe::reset();
        {
            ExportedObject<IServPlugin> loader;
            ASSERT_EQ(loader.Load(kLibrary, "A"), RESULT_OK);
            try {
                c.unload(loader);
                ADD_FAILURE() << "nothing thrown";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "destroy A");
            }
            ExpectEmpty(loader);
            EXPECT_EQ(loader.QueryInterface(&IID_IVhBaseInterface), nullptr);
            // Left mapped: the exception's type may come from the library.
            EXPECT_TRUE(IsMapped(kLibrary));
            // Neither this call nor the destructor after it may destroy the object again; the
            // journal below allows one "destroy A".
            loader.Unload();
        }
        EXPECT_EQ(probe::journal(), c.journal);
        EXPECT_EQ(probe::live_objects(), 0);
    }
}

// Creation returns 5 but stores an object, so Load has to destroy it, and that throws. The caller
// gets the exception in place of the code 5.
TEST_F(ThrowingDestroy, AFailedCreationPassesTheExceptionOnFromLoad) {
    probe::set_behaviour("A", Creating(5, true));
    {
        ExportedObject<IServPlugin> loader;
        EXPECT_THROW(loader.Load(kLibrary, "A"), std::runtime_error);
        ExpectEmpty(loader);
    }
    EXPECT_EQ(probe::journal(), (Journal{"create A", "destroy A"}));
    EXPECT_EQ(probe::live_objects(), 0);
}

TEST_F(ThrowingDestroy, DestructionLogsTheExceptionInsteadOfPassingItOn) {
    talvern::test::LogCapture log;
    {
        ExportedObject<IServPlugin> loader;
        ASSERT_EQ(loader.Load(kLibrary, "A"), RESULT_OK);
    }
    EXPECT_EQ(probe::journal(), (Journal{"create A", "destroy A"}));
    EXPECT_EQ(probe::live_objects(), 0);
    EXPECT_EQ(log.lines(), (std::vector<talvern::test::LogLine>{
                               {spdlog::level::err, "ExportedObject<IServPlugin>::~ExportedObject(): destroy A"}}));
}

// The fixture plugin holds an exported inline static and is built so that
// it does not pin the library: once closed, the library leaves the address
// space, which the tests above rely on.
TEST(FixturePluginLibrary, ClosedLibraryIsUnmapped) {
    // The second round shows that the library can be opened again after it has been unmapped, and
    // that it leaves once more.
    for (int round = 0; round < 2; ++round) {
        void* handle = dlopen(talvern::test::kFixturePlugin, RTLD_NOW);
        ASSERT_NE(handle, nullptr) << dlerror();
        EXPECT_TRUE(IsMapped(talvern::test::kFixturePlugin));
        EXPECT_EQ(dlclose(handle), 0);
        EXPECT_FALSE(IsMapped(talvern::test::kFixturePlugin));
    }
}

}  // namespace
