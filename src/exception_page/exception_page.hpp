// The developer exception page: one self-contained HTML document (inline styles
// and script) showing a failure's title and message, every backtrace frame with
// the source lines around it, a clickable stack-trace list, and the request's
// parameters, URI, query string, response headers and cookies. The page is
// built from plain data, so it knows nothing of the HTTP server; the framework
// fills a PageData from the failing request and renders a SkiffExceptionPage.
//
//   exception_page::SkiffExceptionPage page(std::move(data));
//   std::string html;
//   page.to_s(html);
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tracer/backtrace.hpp"

namespace exception_page {

// The framework's project page; the logo links to it.
inline constexpr std::string_view kProjectUrl = "https://github.com/skiff-web/skiff";

// Everything the page shows, in plain form. Lists keep the order given.
struct PageData {
  // Query parameters; one entry per name (the last value of a repeated name,
  // in the place of its first occurrence).
  std::vector<std::pair<std::string, std::string>> query_params;
  // Response headers at the moment of the failure, each with all its values.
  std::vector<std::pair<std::string, std::vector<std::string>>> response_headers;
  // Response cookies: name -> one-line debug rendering of the whole cookie.
  std::vector<std::pair<std::string, std::string>> session;
  std::string method;
  std::string path;  // "/" for an empty request path
  std::string message;
  std::string query_string;
  std::vector<tracer::Backtrace::Frame> frames;
  std::string title;        // "Error 500"
  std::string request_uri;  // Host header value followed by path
};

// The generic page; subclasses choose its colours and logo through styles().
class ExceptionPage {
 public:
  // Colours and logo of the page.
  struct Styles {
    std::string accent;           // title texts, frame labels, application dots
    std::string highlight;        // background of a frame's own source line
    std::string highlight_flash;  // the flash steps of that line's animation
    std::string logo_uri;         // background image of the logo link
  };

  // Frame labels and classes, shared by the document and its callers.
  struct Helpers {
    // The library's name; "???" without a path; tracer::kRuntimeLabel inside
    // the C++ standard library; else "app".
    static std::string label_for_frame(const tracer::Backtrace::Frame& frame);
    // "app", "unknown" (label "???") or "all".
    static std::string_view css_class_for_frame(const tracer::Backtrace::Frame& frame);
    // The message's lines: split at line feeds, a carriage return before a
    // line feed dropped, a last piece kept only when it is not empty.
    static std::vector<std::string_view> message_lines(std::string_view message);
    // The first message line, or "Error" for a message without lines.
    static std::string_view first_message_line(std::string_view message);
    // The relative path of the frame when it has one, else its path, else "".
    static std::string shown_path(const tracer::Backtrace::Frame& frame);
  };

  explicit ExceptionPage(PageData data) : data_(std::move(data)) {}
  virtual ~ExceptionPage() = default;

  const PageData& data() const { return data_; }

  virtual Styles styles() const = 0;

  // Appends the whole document to `out`.
  virtual void to_s(std::string& out) const;
  std::string to_s() const;

 private:
  void append_head(std::string& out, const Styles& styles) const;
  void append_header(std::string& out) const;
  void append_code_explorer(std::string& out) const;
  void append_connection_info(std::string& out) const;

  PageData data_;
};

// The framework's page: red accents, a grey highlight with an amber flash, and
// the framework's logo.
class SkiffExceptionPage : public ExceptionPage {
 public:
  using ExceptionPage::ExceptionPage;
  Styles styles() const override;
};

}  // namespace exception_page
