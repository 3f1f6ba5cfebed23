// Generating "talvern.xml" from a catalogue of 1000 plugins with all four
// features enabled and loading the registry from it, against one plain
// Boost read + write of the same catalogue. Prints the ratio of the two.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <spdlog/spdlog.h>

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

// Ratios from the medians of the repetitions (reported even when only the
// aggregates are shown), or from the mean of the runs without repetitions.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(OO_None) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            Time& time = times[run.run_name.function_name];
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                time.median = run.GetAdjustedRealTime();
            } else if (run.run_type == Run::RT_Iteration) {
                time.sum += run.GetAdjustedRealTime();
                ++time.count;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    struct Time {
        double median = 0;
        double sum = 0;
        int count = 0;
        double value() const { return median > 0 ? median : count > 0 ? sum / count : 0; }
    };
    std::map<std::string, Time> times;
};

}  // namespace

int main(int argc, char** argv) {
    spdlog::set_default_logger(nullptr);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto ratio = [&](const char* name, const char* base) {
        const auto a = reporter.times.find(name);
        const auto b = reporter.times.find(base);
        if (a == reporter.times.end() || b == reporter.times.end() || b->second.value() <= 0) return;
        std::printf("ratio %s / %s: %.2f\n", name, base, a->second.value() / b->second.value());
    };
    ratio("GenerateAndLoad", "BoostReadWrite");
    ratio("GenerateAndLoad", "BoostReadWriteRead");
    benchmark::Shutdown();
    return 0;
}
