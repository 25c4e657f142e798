/*
 * Renders a failure's plain data as one HTML document by appending pieces to a single string in
 * document order. to_s fetches the virtual styles() once, then runs head, header, code explorer
 * and connection info, so their order is the page's order. The html element opens in append_head
 * and the top-details div in to_s itself, and to_s closes both. The label, path and message-line
 * helpers supply the texts that the sections share. Text taken from the page data goes through
 * append_escaped_html on its way out.
 */
#include "exception_page/exception_page.hpp"

#include "base/ascii.hpp"
#include "base/errors.hpp"
#include "base/html.hpp"
#include "exception_page/detail/assets.hpp"
#include "exception_page/detail/html.hpp"
#include "exception_page/detail/style_sheet.hpp"

namespace exception_page {

using base::append_escaped_html;
using detail::append_number;
using Frame = tracer::Backtrace::Frame;

// ---- Helpers ----

std::string ExceptionPage::Helpers::label_for_frame(const Frame& frame) {
  // The library is asked first, so a frame that has one keeps its name even without a path.
  if (auto library = frame.library_name()) return *library;
  if (!frame.path) return "???";
  if (tracer::in_runtime_library(*frame.path)) return std::string(tracer::kRuntimeLabel);
  return "app";
}

namespace {

// Takes the label rather than the frame, so the code explorer can reuse labels it has already
// computed.
std::string_view css_class_for_label(std::string_view label) {
  if (label == "app") return "app";
  if (label == "???") return "unknown";
  return "all";
}

}  // namespace

std::string_view ExceptionPage::Helpers::css_class_for_frame(const Frame& frame) {
  // The label is a temporary, but the returned view points at a string literal and outlives it.
  return css_class_for_label(label_for_frame(frame));
}

// The views point into `message`, which must outlive the result. For example "a\r\n\nb" gives "a",
// "" and "b", while "a\n" gives only "a", because `start` then equals the size and the loop ends.
std::vector<std::string_view> ExceptionPage::Helpers::message_lines(std::string_view message) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < message.size()) {
    std::size_t end = message.find('\n', start);
    if (end == std::string_view::npos) {
      lines.push_back(message.substr(start));  // a last piece without a line feed
      break;
    }
    std::string_view line = message.substr(start, end - start);
    // Reached only when a line feed follows, so a last piece such as "b\r" keeps its carriage
    // return.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string_view ExceptionPage::Helpers::first_message_line(std::string_view message) {
  std::vector<std::string_view> lines = message_lines(message);
  // front() is itself a view into `message`, so it stays valid after the vector is gone. A message
  // that starts with a line feed gives an empty first line, not "Error".
  return lines.empty() ? std::string_view("Error") : lines.front();
}

std::string ExceptionPage::Helpers::shown_path(const Frame& frame) {
  if (auto relative = frame.relative_path()) return std::move(*relative);
  return frame.path.value_or(std::string());
}

// ---- Document ----

std::string ExceptionPage::to_s() const {
  std::string out;
  // Goes through the virtual overload, so a subclass that overrides it changes both forms.
  to_s(out);
  return out;
}

void ExceptionPage::to_s(std::string& out) const {
  Styles page_styles = styles();
  // A size guess to spare reallocations, not a limit: 20 frames reserve 24576 + 40960 = 65536
  // bytes. out.size() is added because reserve counts the text already there.
  out.reserve(out.size() + 24 * 1024 + data_.frames.size() * 2048);
  append_head(out, page_styles);
  out += "<body>\n<div class=\"top-details\">\n";
  out += "<a class=\"exception-logo\" href=\"";
  append_escaped_html(out, kProjectUrl);
  out += "\" target=\"_blank\" rel=\"noopener\"></a>\n";
  append_header(out);
  if (!data_.frames.empty()) append_code_explorer(out);
  out += "</div>\n";
  append_connection_info(out);
  out += "<script>\n";
  // Written unescaped, because browsers do not decode entities inside a script element. It stands
  // at the end of the body so that the elements above exist when it runs.
  out += detail::SCRIPT;
  out += "\n</script>\n</body>\n</html>\n";
}

void ExceptionPage::append_head(std::string& out, const Styles& page_styles) const {
  out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>";
  append_escaped_html(out, data_.title);
  out += " at ";
  append_escaped_html(out, data_.method);
  out += ' ';
  append_escaped_html(out, data_.path);
  out += " - ";
  append_escaped_html(out, Helpers::first_message_line(data_.message));
  out += "</title>\n<meta name=\"viewport\" content=\"width=device-width\">\n<style>";
  // The normalizing rules come first, so that at equal specificity the page's own rules in the
  // next style element win.
  out += detail::kNormalizeCss;
  out += "</style>\n<style>";
  detail::append_style_sheet(out, page_styles);
  out += "</style>\n</head>\n";
}

void ExceptionPage::append_header(std::string& out) const {
  out += "<header class=\"exception-info\" flow-id=\"exception-title\">\n<h5 class=\"struct\">";
  append_escaped_html(out, data_.title);
  out += " <small>at ";
  append_escaped_html(out, data_.method);
  out += ' ';
  append_escaped_html(out, data_.path);
  out += "</small></h5>\n<h1 class=\"title\">";
  append_escaped_html(out, Helpers::first_message_line(data_.message));
  out +=
      "</h1>\n<details class=\"meta\"><summary class=\"frame-summary\" "
      "flow-id=\"see-raw-error-message\">See raw message</summary>"
      "<pre class=\"code code-block\" flow-id=\"raw-error-message\">";
  // No whitespace between the lines: each line span is a block of its own.
  for (std::string_view line : Helpers::message_lines(data_.message)) {
    // An empty line still gets its spans, so blank lines of the message keep their place.
    out += "<span class=\"line\"><span class=\"code\">";
    append_escaped_html(out, line);
    out += "</span></span>";
  }
  out += "</pre></details>\n</header>\n";
}

namespace {

// ` title="<whole function name>"` for a frame whose method is shortened: the
// page shows the short name and keeps the whole one a hover away.
void append_full_name_title(std::string& out, const Frame& frame) {
  // The text begins with a space and is an attribute, so callers must append it while a tag is
  // still open, before its ">".
  if (!frame.full_method || *frame.full_method == frame.method) return;
  out += " title=\"";
  append_escaped_html(out, *frame.full_method);
  out += '"';
}

// One frame's source lines, its own line highlighted.
void append_context(std::string& out, const Frame::Context& context) {
  out += "<pre class=\"code code-block\">";
  auto append_line = [&out](std::int64_t number, std::string_view text, bool own) {
    out += own ? "<span class=\"line -highlight\"><span class=\"ln\">"
               : "<span class=\"line\"><span class=\"ln\">";
    append_number(out, number);
    out += "</span><span class=\"code\">";
    append_escaped_html(out, text);
    out += "</span></span>";
  };
  std::int64_t number = static_cast<std::int64_t>(context.line_number) -
                        static_cast<std::int64_t>(context.lines_before.size());
  for (const std::string& text : context.lines_before) append_line(number++, text, false);
  append_line(number++, context.line_text, true);
  for (const std::string& text : context.lines_after) append_line(number++, text, false);
  out += "</pre>\n";
}

}  // namespace

void ExceptionPage::append_code_explorer(std::string& out) const {
  const std::vector<Frame>& frames = data_.frames;
  // Paths and labels are escaped like everything else: a file name may hold
  // & or <, and escaping leaves the text the browser shows unchanged.
  std::vector<std::string> labels, paths;
  // Both vectors run parallel to `frames`, and the two loops below index them with the same `i`.
  // That index also goes into data-index, so a list item and its snippet carry the same number.
  labels.reserve(frames.size());
  paths.reserve(frames.size());
  for (const Frame& frame : frames) {
    labels.push_back(Helpers::label_for_frame(frame));
    paths.push_back(Helpers::shown_path(frame));
  }

  // Snippets: one block per frame, shown one at a time by the script
  out += "<div class=\"code-explorer\">\n<div class=\"code-snippets\" flow-id=\"code-frames\">\n";
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame& frame = frames[i];
    out += "<div class=\"frame-info\" data-index=\"";
    append_number(out, static_cast<std::int64_t>(i));
    out += "\" role=\"stack-trace-details\">\n";
    // The test is on the context, not the path: a frame with a path but no context shows its
    // method here and its path only in the list below.
    if (auto context = frame.context()) {
      out += "<div class=\"file\"><a href=\"#\">";
      append_escaped_html(out, paths[i]);
      out += "</a></div>\n";
      append_context(out, *context);
      out +=
          "<details class=\"meta\"><summary class=\"frame-summary\" "
          "flow-id=\"code-frame-summary\"";
      append_full_name_title(out, frame);
      out += "><span class=\"app\">";
      append_escaped_html(out, labels[i]);
      out += "</span> ";
      append_escaped_html(out, frame.method);
      out += "</summary><blockquote class=\"code-quote -padded\">";
      // Trimmed because the quote shows the line alone; the block above keeps the indentation.
      append_escaped_html(out, base::trim(context->line_text));
      out += "</blockquote></details>\n";
    } else {
      out += "<div class=\"file\"><a href=\"#\"";
      append_full_name_title(out, frame);
      out += ">";
      append_escaped_html(out, frame.method);
      out += "</a></div>\n<div class=\"code code-block-empty\">No code available.</div>\n";
    }
    out += "</div>\n";
  }
  out += "</div>\n";

  // Stack-trace list
  out +=
      "<div class=\"stack-trace\">\n<div class=\"stack-trace-heading\"><label><input "
      "type=\"checkbox\" role=\"show-all-toggle\" flow-id=\"show-all-frames\"> Show all "
      "frames</label></div>\n<ul class=\"stack-trace-list\" role=\"stack-trace-list\">\n";
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Frame& frame = frames[i];
    out += "<li><button flow-id=\"code-frame-file\" class=\"stack-trace-item -";
    out += css_class_for_label(labels[i]);
    out += "\" role=\"stack-trace-item\" data-index=\"";
    append_number(out, static_cast<std::int64_t>(i));
    out += '"';
    // Only where the item shows the method: the snippet names the others.
    if (!frame.path) append_full_name_title(out, frame);
    out += "><span class=\"left\"><span class=\"app\">";
    append_escaped_html(out, labels[i]);
    out += "</span><span class=\"filename\">";
    if (frame.path) {
      const std::string& shown = paths[i];
      append_escaped_html(out, shown);
      if (frame.line_number) {
        out += "<span class=\"line\">:";
        append_number(out, *frame.line_number);
        out += "</span>";
      }
      out += "</span></span><span class=\"info\">";
      // A path ending in "/" gives an empty name: substr accepts a start equal to the size.
      std::size_t slash = shown.rfind('/');
      append_escaped_html(out, slash == std::string::npos
                                   ? std::string_view(shown)
                                   : std::string_view(shown).substr(slash + 1));
      out += "</span>";
    } else {
      append_escaped_html(out, frame.method);
      out += "</span></span>";
    }
    out += "</button></li>\n";
  }
  out += "</ul>\n</div>\n</div>\n";
}

void ExceptionPage::append_connection_info(std::string& out) const {
  out += "<div class=\"conn-info\">\n";
  // Params and Session are left out when empty, while Request info and Headers are written even
  // with nothing to list.
  if (!data_.query_params.empty()) {
    out += "<details class=\"conn-details\" open><summary>Params</summary>\n";
    for (const auto& [name, value] : data_.query_params) {
      out += "<dl><dt>";
      append_escaped_html(out, name);
      out += "</dt><dd><pre>";
      // The value is inspected first and escaped after; the other way round, inspect would work on
      // HTML entities instead of the value's own characters.
      append_escaped_html(out, errors::inspect(value));
      out += "</pre></dd></dl>\n";
    }
    out += "</details>\n";
  }

  out += "<details class=\"conn-details\"><summary>Request info</summary>\n<dl><dt>URI:</dt>";
  out += "<dd class=\"code-quote\">";
  append_escaped_html(out, data_.request_uri);
  out += "</dd></dl>\n<dl><dt>Query string:</dt><dd class=\"code-quote\">";
  append_escaped_html(out, data_.query_string);
  out += "</dd></dl>\n</details>\n";

  out += "<details class=\"conn-details\"><summary>Headers</summary>\n";
  for (const auto& [name, values] : data_.response_headers) {
    out += "<dl><dt>";
    append_escaped_html(out, name);
    out += "</dt><dd class=\"code-quote\">";
    // The list is built as plain text and escaped once as a whole. Two values are joined by ", "
    // inside the brackets, and a header without values shows "[]".
    std::string list = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) list += ", ";
      list += errors::inspect(values[i]);
    }
    list += ']';
    append_escaped_html(out, list);
    out += "</dd></dl>\n";
  }
  out += "</details>\n";

  if (!data_.session.empty()) {
    out += "<details class=\"conn-details\"><summary>Session</summary>\n";
    for (const auto& [name, rendering] : data_.session) {
      out += "<dl><dt>";
      append_escaped_html(out, name);
      out += "</dt><dd><pre>";
      // Already a debug rendering, so it is escaped without another inspect.
      append_escaped_html(out, rendering);
      out += "</pre></dd></dl>\n";
    }
    out += "</details>\n";
  }
  out += "</div>\n";
}

// ---- The framework's page ----

ExceptionPage::Styles SkiffExceptionPage::styles() const {
  // The values follow the member order of Styles: accent, highlight, highlight_flash, logo_uri.
  return Styles{"red", "#e5e5e5", "#ffdc93", std::string(detail::kLogoDataUri)};
}

}  // namespace exception_page
