/*
 * Counts runs and HTTP answers in memory and renders them, with gauges handed in and figures read
 * from /proc, as Prometheus text. started() makes a strategy's entry; ended() and not_run() reach
 * it through series(), which falls back to the entry named "" for an unknown name, so started()
 * has to come before ended() for a run to count under its own name. text() changes nothing: it
 * walks the two maps and builds the page with family(), sample() and histogram(). A failing read
 * of /proc throws instead of giving a partial page.
 */
#include "app/metrics.hpp"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "base/errors.hpp"

namespace app {

namespace {

// Indexed by the value of Outcome, so the order here must be the enum's: a swapped pair would
// publish counts under the wrong label. A missing name would still compile and leave an empty
// label.
constexpr std::array<std::string_view, Metrics::kOutcomes> kOutcomeNames = {
    "exit_zero", "exit_nonzero", "signal",    "timeout", "start_error",
    "refused",   "unauthorized", "cancelled", "lost"};

// Shortest text that reads back as the same double ("0.005", "3600", "1.5e+21").
std::string number(double value) {
  // The shortest form of a double has at most 24 characters, as in -2.2250738585072014e-308, so
  // the conversion cannot run out of room. to_chars writes no terminator; result.ptr marks the
  // end.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// Label values escape backslash, double quote and line feed.
std::string label(std::string_view value) {
  // The quotes belong to the result, so callers put it straight after the equals sign.
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '"')
      out += "\\\"";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  out += '"';
  return out;
}

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void sample(std::string& out, std::string_view name, std::string_view labels,
            std::string_view value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(value).append("\n");
}

// The _bucket (cumulative), _sum and _count series of one histogram; `labels`
// go before "le".
void histogram(std::string& out, std::string_view name, const std::string& labels,
               const base::Histogram& h) {
  const std::string prefix = labels.empty() ? "" : labels + ",";
  const std::string bucket = std::string(name) + "_bucket";
  std::uint64_t cumulative = 0;
  // h.counts() holds one count per bucket and one more past the last bound, while the format wants
  // running totals. Counts 2, 0 and 3 with bounds 0.005 and 0.01 come out as 2, 2 and, for +Inf,
  // 5.
  for (std::size_t i = 0; i < h.counts().size(); ++i) {
    cumulative += h.counts()[i];
    const std::string le = i < h.bounds().size() ? number(h.bounds()[i]) : "+Inf";
    sample(out, bucket, prefix + "le=" + label(le), std::to_string(cumulative));
  }
  sample(out, std::string(name) + "_sum", labels, number(h.sum()));
  sample(out, std::string(name) + "_count", labels, std::to_string(h.count()));
}

[[noreturn]] void unreadable(const std::string& path) {
  throw errors::IOError("Cannot read " + path);
}

std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  // An empty file fails here just like one that cannot be opened.
  if (!std::getline(in, line)) unreadable(path);
  return line;
}

std::uint64_t open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) unreadable("/proc/self/fd");
  std::uint64_t count = 0;
  // Listing the directory opens a descriptor that shows up in the list; leaving it out keeps the
  // scrape from counting itself. With 0, 1 and 2 open, the entries ., .., 0, 1, 2 and 3 count as
  // 3.
  const std::string own = std::to_string(::dirfd(dir));
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != ".." && name != own) ++count;
  }
  ::closedir(dir);
  return count;
}

// Clock ticks from boot to this process's start: field 22 of /proc/self/stat,
// counted after the command name, which may hold spaces and parentheses.
double start_ticks() {
  const std::string stat = first_line("/proc/self/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  // The text now starts at field 3, so this drops the 19 fields from 3 to 21 and the next one read
  // is field 22.
  for (int i = 3; i < 22; ++i) fields >> field;
  double ticks = 0;
  if (!(fields >> ticks)) unreadable("/proc/self/stat");
  return ticks;
}

double boot_time() {
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("btime ")) return std::stod(line.substr(6));
  unreadable("/proc/stat");
}

}  // namespace

Metrics::ProcessStats Metrics::ProcessStats::current() {
  ProcessStats stats;
  std::istringstream statm(first_line("/proc/self/statm"));
  std::uint64_t size = 0;
  std::uint64_t resident = 0;
  if (!(statm >> size >> resident)) unreadable("/proc/self/statm");
  // statm counts in pages: 2500 resident pages of 4096 bytes give 10240000.
  stats.resident_memory_bytes = resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  stats.open_fds = open_descriptors();
  // A boot at 1700000000 and 12345 ticks at 100 per second give 1700000123.45.
  stats.start_time_seconds =
      boot_time() + start_ticks() / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return stats;
}

Metrics::Series& Metrics::series(std::string_view strategy) {
  auto found = strategies_.find(strategy);
  // Makes the "" entry on first need and returns the existing one afterwards.
  if (found == strategies_.end()) found = strategies_.try_emplace("").first;
  return found->second;
}

void Metrics::started(std::string_view strategy) {
  // Only makes the name known; the run is counted when it ends, so a strategy whose first run is
  // still going has no samples yet.
  if (strategies_.find(strategy) == strategies_.end()) strategies_.emplace(strategy, Series{});
}

void Metrics::ended(std::string_view strategy, Outcome outcome, Duration duration) {
  Series& s = series(strategy);
  ++s.outcomes[static_cast<std::size_t>(outcome)];
  s.seconds.observe(std::chrono::duration<double>(duration).count());
}

void Metrics::not_run(std::string_view strategy, Outcome outcome) {
  // No duration is observed, so the histogram's count can be lower than the sum of the outcomes.
  ++series(strategy).outcomes[static_cast<std::size_t>(outcome)];
}

void Metrics::answered(int status) { ++answers_[status]; }

std::string Metrics::text(const RunGauges& gauges) const {
  return text(gauges, ProcessStats::current());
}

std::string Metrics::text(const RunGauges& gauges, const ProcessStats& process,
                          const std::optional<RecordGauges>& records) const {
  std::string out;
  family(out, "strategy_runs_total", "counter",
         "Strategy run requests by strategy and outcome (made-up names count under \"\").");
  for (const auto& [name, s] : strategies_)
    for (std::size_t i = 0; i < kOutcomes; ++i)
      if (s.outcomes[i] > 0)
        sample(out, "strategy_runs_total",
               "strategy=" + label(name) + ",outcome=" + label(kOutcomeNames[i]),
               std::to_string(s.outcomes[i]));

  family(out, "strategy_run_duration_seconds", "histogram",
         "Time from a strategy's start to its end.");
  // A second pass over the same map, because the format wants all samples of a family together
  // under its HELP and TYPE lines.
  for (const auto& [name, s] : strategies_)
    if (s.seconds.count() > 0)
      histogram(out, "strategy_run_duration_seconds", "strategy=" + label(name), s.seconds);

  family(out, "strategy_runs_running", "gauge", "Strategy runs in progress.");
  sample(out, "strategy_runs_running", "", std::to_string(gauges.running));
  family(out, "strategy_runs_queued", "gauge", "Run requests waiting for a free run slot.");
  sample(out, "strategy_runs_queued", "", std::to_string(gauges.queued));
  // Without run records these families are left out altogether rather than shown as zeros.
  if (records) {
    family(out, "strategy_store_errors_total", "counter",
           "Failed calls of the run records' store.");
    sample(out, "strategy_store_errors_total", "", std::to_string(records->store_errors));
    family(out, "strategy_store_up", "gauge",
           "1 while the run records' store answers, 0 from a failed call until one succeeds.");
    sample(out, "strategy_store_up", "", records->store_up ? "1" : "0");
    family(out, "strategy_runs_detached", "gauge", "Detached runs queued or running.");
    sample(out, "strategy_runs_detached", "", std::to_string(records->detached));
    if (records->write_seconds) {
      family(out, "strategy_store_write_seconds", "histogram",
             "Time from handing a write to the run records' store to its completion.");
      histogram(out, "strategy_store_write_seconds", "", *records->write_seconds);
    }
  }

  family(out, "http_requests_total", "counter", "HTTP answers sent, by status code.");
  for (const auto& [code, count] : answers_)
    sample(out, "http_requests_total", "code=" + label(std::to_string(code)),
           std::to_string(count));

  family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  sample(out, "process_resident_memory_bytes", "", std::to_string(process.resident_memory_bytes));
  family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
  sample(out, "process_open_fds", "", std::to_string(process.open_fds));
  family(out, "process_start_time_seconds", "gauge",
         "Start time of the process since unix epoch in seconds.");
  sample(out, "process_start_time_seconds", "", number(process.start_time_seconds));
  return out;
}

}  // namespace app
