// Generating "talvern.xml" from a catalogue of 1000 plugins with all four
// features enabled and loading the registry from it, against one plain
// Boost read + write of the same catalogue. Prints the ratio of the two.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <spdlog/spdlog.h>

#include "bench_report.h"
#include "cm_inspector.h"
#include "components/plugin_constants.h"

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace {

constexpr int kPlugins = 1000;

struct Files {
    Files() {
        std::string pattern = (fs::temp_directory_path() / "talvern-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        features = dir / "features.xml";
        catalogue = dir / "allPlugins.xml";
        active = dir / "talvern.xml";
        copy = dir / "copy.xml";
        std::ofstream(features) << "<config><features><feature name=\"UpdateServer\"/><feature name=\"Relay\"/>"
                                   "<feature name=\"PatchManagerServer\"/></features></config>\n";
        // Every second plugin carries a name from the feature table, so that
        // half of them are marked to run and registered.
        std::vector<std::string> known;
        for (const auto& [feature, plugins] : g_featurePlugins) known.insert(known.end(), plugins.begin(), plugins.end());
        std::ofstream out(catalogue);
        out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!-- known plugins -->\n<settings>\n  <plugins>\n";
        for (int i = 0; i < kPlugins; ++i) {
            const std::string name = i % 2 == 0 ? known[(i / 2) % known.size()] : "plugin" + std::to_string(i);
            out << "    <plugin name=\"" << name << "\" dll=\"/opt/varnholtsys/lib/lib" << name << ".so\" startup=\"4\"/>\n";
        }
        out << "  </plugins>\n</settings>\n";
    }
    ~Files() { fs::remove_all(dir); }

    fs::path dir, features, catalogue, active, copy;
};

Files& files() {
    static Files instance;
    return instance;
}

void GenerateAndLoad(benchmark::State& state) {
    Files& f = files();
    std::size_t registered = 0;
    for (auto _ : state) {
        PortableCM cm;
        // What the generation does after finding both inputs.
        if (cm.LoadFeaturesList(f.features) != RESULT_OK) state.SkipWithError("features");
        PortableCMInspector::features(cm).insert("Base");
        if (cm.ActivateRequiredPlugins(f.catalogue, f.active) != RESULT_OK) state.SkipWithError("activation");
        if (cm.Init(f.active.c_str()) != RESULT_OK) state.SkipWithError("init");
        registered = PortableCMInspector::list(cm).size();
    }
    state.counters["registered"] = static_cast<double>(registered);
}

void BoostReadWrite(benchmark::State& state) {
    Files& f = files();
    for (auto _ : state) {
        pt::ptree tree;
        pt::read_xml(f.catalogue.string(), tree, pt::xml_parser::no_comments | pt::xml_parser::trim_whitespace);
        pt::write_xml(f.copy.string(), tree, std::locale(), pt::xml_writer_settings<std::string>('\t', 1, "utf-8"));
    }
}

// The Boost work that the generation and the load cannot avoid: the list
// written from the catalogue is parsed again by the load.
void BoostReadWriteRead(benchmark::State& state) {
    Files& f = files();
    for (auto _ : state) {
        pt::ptree tree;
        pt::read_xml(f.catalogue.string(), tree, pt::xml_parser::no_comments | pt::xml_parser::trim_whitespace);
        pt::write_xml(f.copy.string(), tree, std::locale(), pt::xml_writer_settings<std::string>('\t', 1, "utf-8"));
        pt::ptree again;
        pt::read_xml(f.copy.string(), again, pt::xml_parser::no_comments | pt::xml_parser::trim_whitespace);
    }
}

BENCHMARK(GenerateAndLoad)->Unit(benchmark::kMicrosecond);
BENCHMARK(BoostReadWrite)->Unit(benchmark::kMicrosecond);
BENCHMARK(BoostReadWriteRead)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_default_logger(nullptr);
    benchmark::Initialize(&argc, argv);
    // Ratios from the medians of the repetitions, or from the mean of the
    // runs without repetitions.
    talvern::bench::MedianReporter reporter(benchmark::ConsoleReporter::OO_None, talvern::bench::RealTime);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ratio = [&](const char* name, const char* base) {
        const std::optional<double> a = reporter.figure(name);
        const std::optional<double> b = reporter.figure(base);
        if (!a || !b || *b <= 0) return;
        std::printf("ratio %s / %s: %.2f\n", name, base, *a / *b);
    };
    ratio("GenerateAndLoad", "BoostReadWrite");
    ratio("GenerateAndLoad", "BoostReadWriteRead");
    benchmark::Shutdown();
    return 0;
}
