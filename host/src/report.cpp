// The two renderers of a report, and the table of outcomes with their exit statuses.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tool.hpp"
#include "zev/exit_status.hpp"

namespace zev::tool {
namespace {

namespace status = zev::exit_status;

// The one table of endings: docs/host-tool.md lists the same.
const OutcomeInfo kOutcomes[] = {
    {Outcome::success, "success", status::kSuccess},
    {Outcome::bad_input, "bad_input", status::kHostFailure},
    {Outcome::host_failure, "host_failure", status::kHostFailure},
    {Outcome::module_error, "module_error", status::kOperationError},
    {Outcome::invalid_solution, "invalid_solution", status::kOperationError},
    {Outcome::solution_refused, "solution_refused", status::kSolutionRefused},
    {Outcome::ended_without_returning, "ended_without_returning", status::kEndedWithoutReturning},
    {Outcome::exception, "exception", status::kException},
    {Outcome::threads_left_running, "threads_left_running", status::kThreadsLeftRunning},
    {Outcome::device_memory_limit, "device_memory_limit", status::kDeviceMemoryLimit},
    {Outcome::out_of_fuel, "out_of_fuel", status::kOutOfFuel},
    {Outcome::timeout, "timeout", status::kTimeout},
    {Outcome::signal, "signal", status::kSignalBase},
    {Outcome::interrupted, "interrupted", status::kSignalBase},
    {Outcome::not_reproduced, "not_reproduced", status::kNotReproduced},
};

// A scalar as text: strings bare, null as "none", the rest as in JSON.
std::string scalar_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "none";
  return v.dump();
}

// Table cells round floats to four decimals, so 0.123456 shows as 0.1235. Integers go through
// scalar_text in full, as do floats outside tables.
std::string cell_text(const Json& v) {
  if (v.is_number_float()) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", v.get<double>());
    return text;
  }
  return scalar_text(v);
}

// An array of objects (a profile): a line of column names, then one line per object, numbers
// right-aligned, the last column as it is.
void table_of(const Json& rows, const std::string& indent, std::string& out) {
  // The first row alone decides the columns, so rows must not be empty. A later row that lacks a
  // key shows "none" there, and a key found only in later rows is not shown.
  std::vector<std::string> keys;
  for (const auto& [key, value] : rows.front().items()) keys.push_back(key);
  std::vector<std::size_t> width(keys.size());
  // Widths start from the headings, so a heading longer than its values still fits.
  for (std::size_t k = 0; k < keys.size(); ++k) width[k] = keys[k].size();
  for (const Json& row : rows) {
    for (std::size_t k = 0; k < keys.size(); ++k) {
      width[k] = std::max(width[k], cell_text(row.value(keys[k], Json())).size());
    }
  }
  // Headings and data rows share this padding code; the two callbacks supply the text and the
  // alignment for a column index.
  auto line = [&](auto&& text_at, auto&& is_number) {
    std::string l = indent;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      std::string t = text_at(k);
      // The last column gets no padding, so lines carry no trailing fill and a long name there
      // does not widen the table.
      if (k + 1 < keys.size()) {
        // The min keeps the unsigned subtraction from wrapping. With width 6, the number 42 gets
        // four spaces before it, and text of two characters gets them after.
        std::string pad(width[k] - std::min(width[k], t.size()), ' ');
        t = is_number(k) ? pad + t : t + pad;
        t += "  ";
      }
      l += t;
    }
    out += l + "\n";
  };
  // A heading is aligned by the type of the first row's value, so it sits on the same side as its
  // numbers.
  line([&](std::size_t k) { return keys[k]; },
       [&](std::size_t k) { return rows.front()[keys[k]].is_number(); });
  for (const Json& row : rows) {
    line([&](std::size_t k) { return cell_text(row.value(keys[k], Json())); },
         [&](std::size_t k) { return row.value(keys[k], Json()).is_number(); });
  }
}

// Writes one line per scalar and calls itself for nested objects, indenting two spaces per level.
void text_of(const Json& object, int depth, std::string& out) {
  std::size_t width = 0;
  // Only nested levels line up their values. The keys budget and used give width 7, colon
  // included, so "used:" is padded by two spaces; at depth 0 the width stays 0.
  if (depth > 0) {
    for (const auto& [key, value] : object.items()) width = std::max(width, key.size() + 1);
  }
  const std::string indent(2 * static_cast<std::size_t>(depth), ' ');
  for (const auto& [key, value] : object.items()) {
    if (value.is_object()) {
      out += indent + key + ":\n";
      text_of(value, depth + 1, out);
      continue;
    }
    // all_of is true for an empty array, so emptiness is tested first: table_of reads the first
    // row. An empty or mixed array is joined with commas below.
    if (value.is_array() && !value.empty() &&
        std::all_of(value.begin(), value.end(), [](const Json& v) { return v.is_object(); })) {
      out += indent + key + ":\n";
      table_of(value, indent + "  ", out);
      continue;
    }
    std::string label = key + ":";
    // Without the max, the width of 0 at the top level would cut the label to nothing.
    label.resize(std::max(label.size(), width), ' ');
    std::string text;
    if (value.is_array()) {
      for (const Json& item : value) text += (text.empty() ? "" : ", ") + scalar_text(item);
    } else {
      text = scalar_text(value);
    }
    out += indent + label + " " + text + "\n";
  }
}

bool write_stdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // The flush pushes buffered bytes out, so a full disk or closed pipe shows up here. The error
  // flag is sticky and also catches a failed fwrite above, or an earlier failure on stdout.
  return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

}  // namespace

const OutcomeInfo& outcome_info(Outcome outcome) {
  // The result is dereferenced without comparing it to the end, so each Outcome value must have a
  // row in kOutcomes; add the row together with a new value.
  return *std::find_if(std::begin(kOutcomes), std::end(kOutcomes),
                       [&](const OutcomeInfo& o) { return o.outcome == outcome; });
}

// Looks up by exact name, since a status cannot identify an outcome: module_error and
// invalid_solution share one. An unknown name gives nullopt.
std::optional<Outcome> outcome_named(const std::string& name) {
  for (const OutcomeInfo& o : kOutcomes) {
    if (name == o.name) return o.outcome;
  }
  return std::nullopt;
}

bool render_text(const Json& report, const char* bare_field) {
  std::string out;
  // A report without the wanted field is rendered whole, as if no field had been asked for.
  if (bare_field != nullptr && report.contains(bare_field)) {
    // The field bare (a help text as the module wrote it; a solution for $(...)), then whatever
    // else the report holds besides its command and outcome.
    std::string text = scalar_text(report[bare_field]);
    // Text that already ends in a newline gets no second one, and empty text adds no blank line.
    if (!text.empty() && text.back() != '\n') text += "\n";
    out = text;
    // Works on a copy because the report is const. Erasing a key that is absent does nothing, and
    // if nothing remains, only the bare text is printed.
    Json rest = report;
    for (const char* key : {"command", "outcome", "status", bare_field}) rest.erase(key);
    text_of(rest, 0, out);
  } else {
    text_of(report, 0, out);
  }
  return write_stdout(out);
}

bool render_json(const Json& report) { return write_stdout(report.dump(2) + "\n"); }

}  // namespace zev::tool
