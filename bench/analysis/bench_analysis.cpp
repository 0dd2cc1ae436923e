// Speed and memory of the analysis: scripts/bench analysis [FILE...]
//
// For each file (by default 5-minute MP3 320k, FLAC 16/44.1, AAC and FLAC 48 kHz files made with
// ffmpeg), Analyzer::analyze on this thread against "ffmpeg -threads 1 ... -f f32le -ar 44100" on the
// same file, best of three runs each, one JSON line per file; then a total line with the overall ratio
// and the peak resident memory, above the process's baseline, of analysing a 60-minute file.
// No figure has a target; a file that cannot be made, analysed or decoded by ffmpeg, or a memory
// reading that cannot be taken, prints FAILED and exits with 1.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "analysis/analyzer.h"
#include "bench/common/report.h"

extern char** environ;

namespace {

using quorvel::analysis::AnalysisDone;
using quorvel::analysis::Analyzer;
using Json = nlohmann::json;
using quorvel::bench::failed;
using quorvel::bench::finish;

constexpr int kRuns = 3;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs a program with its standard output going to `output`, and waits; its exit status, or -1.
int run(const std::vector<std::string>& arguments, const char* output = "/dev/null") {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool ffmpeg(const std::vector<std::string>& arguments) {
  std::vector<std::string> all{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), arguments.begin(), arguments.end());
  return run(all) == 0;
}

// Five minutes of music-like stereo: different pink noise in each channel, a tone and a beat.
std::vector<std::string> makeDefaultFiles(const std::string& dir) {
  const std::string source = dir + "/source.wav";
  ffmpeg({"-f", "lavfi", "-i", "anoisesrc=color=pink:amplitude=0.25:duration=300:seed=1", "-f", "lavfi", "-i",
          "anoisesrc=color=pink:amplitude=0.25:duration=300:seed=2", "-f", "lavfi", "-i",
          "aevalsrc=0.3*sin(2*PI*220*t)*exp(-8*mod(t\\,0.5)):s=44100:d=300", "-filter_complex",
          "[0][2]amix=inputs=2[l];[1][2]amix=inputs=2[r];[l][r]join=inputs=2:channel_layout=stereo", "-ar", "44100",
          source});
  struct Made {
    const char* name;
    std::vector<std::string> options;
  } made[] = {
      {"mp3-320k.mp3", {"-c:a", "libmp3lame", "-b:a", "320k"}},
      {"flac-16-44k.flac", {"-c:a", "flac", "-sample_fmt", "s16"}},
      {"aac-256k.m4a", {"-c:a", "aac", "-b:a", "256k"}},
      {"flac-16-48k.flac", {"-c:a", "flac", "-sample_fmt", "s16", "-ar", "48000"}},
  };
  std::vector<std::string> files;
  for (const auto& m : made) {
    std::vector<std::string> arguments{"-i", source};
    arguments.insert(arguments.end(), m.options.begin(), m.options.end());
    arguments.push_back(dir + "/" + m.name);
    if (!ffmpeg(arguments)) {
      failed("could not make %s", m.name);
      std::exit(finish());
    }
    files.push_back(dir + "/" + m.name);
  }
  return files;
}

std::string makeLongFile(const std::string& dir, const std::string& fiveMinuteMp3) {
  const std::string list = dir + "/list.txt";
  std::ofstream out(list);
  for (int i = 0; i < 12; ++i) out << "file '" << fiveMinuteMp3 << "'\n";
  out.close();
  const std::string longFile = dir + "/sixty-minutes.mp3";
  if (!ffmpeg({"-f", "concat", "-safe", "0", "-i", list, "-c", "copy", longFile})) return "";
  return longFile;
}

Json optionalNumber(const std::optional<double>& value) { return value ? Json(*value) : Json(nullptr); }

long statusKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
  }
  return -1;
}

// In a fresh process: resident memory before and at its peak while analysing the file.
int measureMemory(const std::string& file) {
  long baseline = statusKiB("VmRSS:");
  auto outcome = Analyzer::analyze(file, [] { return false; });
  long peak = statusKiB("VmHWM:");
  std::cout << Json{{"baselineKiB", baseline}, {"peakKiB", peak}, {"done", std::holds_alternative<AnalysisDone>(outcome)}}
            << std::endl;
  return 0;
}

Json memoryOfLongFile(const std::string& file) {
  char self[4096];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return nullptr;
  self[length] = 0;
  char outputName[] = "/tmp/quorvel-bench-rss-XXXXXX";
  int fd = mkstemp(outputName);
  if (fd < 0) return nullptr;
  close(fd);
  int status = run({self, "--memory", file}, outputName);
  std::ifstream in(outputName);
  Json reading = Json::parse(in, nullptr, false);
  unlink(outputName);
  if (status != 0 || reading.is_discarded()) return nullptr;
  return reading;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--memory") return measureMemory(argv[2]);

  char dirTemplate[] = "/tmp/quorvel-bench-XXXXXX";
  if (!mkdtemp(dirTemplate)) return 1;
  const std::string dir = dirTemplate;
  std::vector<std::string> files(argv + 1, argv + argc);
  if (files.empty()) {
    std::cerr << "making 5-minute test files in " << dir << "\n";
    files = makeDefaultFiles(dir);
  }

  double totalAnalysis = 0, totalFfmpeg = 0;
  for (const auto& file : files) {
    double analysisSeconds = 1e9, ffmpegSeconds = 1e9;
    quorvel::analysis::AnalysisOutcome outcome;
    bool decoded = true;
    for (int run = 0; run < kRuns; ++run) {
      double start = now();
      outcome = Analyzer::analyze(file, [] { return false; });
      analysisSeconds = std::min(analysisSeconds, now() - start);
      start = now();
      decoded = ffmpeg({"-threads", "1", "-i", file, "-f", "f32le", "-ar", "44100", "-y", "/dev/null"}) && decoded;
      ffmpegSeconds = std::min(ffmpegSeconds, now() - start);
    }
    totalAnalysis += analysisSeconds;
    totalFfmpeg += ffmpegSeconds;
    Json line{{"file", file.substr(file.find_last_of('/') + 1)}};
    if (auto* done = std::get_if<AnalysisDone>(&outcome)) {
      const auto& r = done->result;
      line["outcome"] = "done";
      line["loud"] = optionalNumber(r.loud);
      line["noise"] = optionalNumber(r.noise);
      line["beat"] = optionalNumber(r.beat);
      line["bpm"] = optionalNumber(r.bpm);
      line["length"] = r.length;
      line["realTime"] = std::round(r.length / analysisSeconds);
    } else {
      line["outcome"] = outcome.index() == 1 ? "failed" : "cancelled";
    }
    line["analysisSeconds"] = std::round(analysisSeconds * 1000) / 1000;
    line["ffmpegSeconds"] = std::round(ffmpegSeconds * 1000) / 1000;
    line["ratio"] = std::round(analysisSeconds / ffmpegSeconds * 100) / 100;
    std::cout << line << std::endl;
    if (!std::holds_alternative<AnalysisDone>(outcome)) failed("%s was not analysed", file.c_str());
    if (!decoded) failed("ffmpeg could not decode %s", file.c_str());
  }

  // The 60-minute file: twelve copies of a 5-minute MP3 joined without re-encoding.
  std::string mp3 = dir + "/mp3-320k.mp3";
  if (access(mp3.c_str(), R_OK) != 0) {
    ffmpeg({"-f", "lavfi", "-i", "anoisesrc=color=pink:amplitude=0.25:duration=300", "-ac", "2", "-c:a", "libmp3lame",
            "-b:a", "320k", mp3});
  }
  Json memory = memoryOfLongFile(makeLongFile(dir, mp3));
  Json total{{"total", true}, {"analysisSeconds", std::round(totalAnalysis * 1000) / 1000},
             {"ffmpegSeconds", std::round(totalFfmpeg * 1000) / 1000},
             {"ratio", std::round(totalAnalysis / totalFfmpeg * 100) / 100}};
  if (memory.is_object()) {
    total["sixtyMinutePeakAboveBaselineMiB"] =
        std::round((memory["peakKiB"].get<double>() - memory["baselineKiB"].get<double>()) / 1024 * 10) / 10;
    total["sixtyMinuteDone"] = memory["done"];
  }
  std::cout << total << std::endl;
  if (!memory.is_object()) failed("the memory of analysing a 60-minute file could not be measured");
  else if (memory["done"] != true) failed("the 60-minute file was not analysed");
  std::filesystem::remove_all(dir);
  return finish();
}
