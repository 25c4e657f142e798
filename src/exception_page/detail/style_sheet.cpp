/*
 * Builds the developer page's CSS by appending literal rules to a caller's string, splicing in
 * colours, the logo URI and font sizes, and holds the script that drives the page.
 * append_style_sheet() takes its sizes from font_sizes(), which em() formats once. The two halves
 * meet in class names: the script moves -active to the elements with the chosen data-index and
 * sets -show-all on the list, and the CSS turns those classes into what is visible. A class
 * renamed in one half must be renamed in the other.
 */
#include "exception_page/detail/style_sheet.hpp"

#include <charconv>
#include <cmath>

namespace exception_page::detail {

std::string em(double value) {
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value);  // shortest round trip
  std::string text(buf, result.ptr);
  text += "em";
  return text;
}

// Computed on the first call, thread-safe as a local static, and kept until the program ends, so
// the reference stays valid. Values go in by position, so their order must follow the members of
// FontSizes: about 2.07, 1.75, 1.46, 0.83 and 0.91 em.
const FontSizes& font_sizes() {
  static const FontSizes sizes{
      em(std::pow(1.2, 4)), em(std::pow(1.15, 4)), em(std::pow(1.1, 4)),
      em(1.0 / 1.2),        em(1.0 / 1.1),
  };
  return sizes;
}

// Appends only, so text already in `out` stays, and writes bare CSS without a style element. Where
// a value is spliced in, one literal stops inside a rule and the next one finishes it, so the
// appends cannot be reordered. The Styles strings go in unescaped: each colour must be a complete
// CSS value, for example "#c03" as accent.
void append_style_sheet(std::string& out, const ExceptionPage::Styles& styles) {
  const FontSizes& fs = font_sizes();
  const std::string& accent = styles.accent;
  const std::string& highlight = styles.highlight;
  const std::string& flash = styles.highlight_flash;

  // Base and shared typography
  out +=
      R"css(body{color:#333;background:#fff;font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;line-height:1.5})css"
      R"css(a{color:inherit})css"
      R"css(pre,.code-block>.line>.code,.code-quote{font-family:menlo, consolas, monospace})css";

  // Top area and logo
  out +=
      R"css(.top-details{position:relative;padding:48px;background:#f7f7f7;border-bottom:1px solid #e3e3e3})css"
      R"css(.conn-info{padding:48px})css"
      R"css(.exception-logo{position:absolute;top:48px;right:48px;display:block;width:64px;height:64px})css"
      R"css(.exception-logo:before{content:"";display:block;width:100%;height:100%;background-position:center;background-repeat:no-repeat;background-size:contain;background-image:url(")css";
  // Lands between the double quotes of url("..."), so the URI must hold no double quote or line
  // break; a base64 data URI has neither.
  out += styles.logo_uri;
  out += R"css(")})css";

  // Title block
  out += R"css(.exception-info{margin:0 96px 32px 0})css"
         R"css(.exception-info>.struct{margin:0 0 8px;font-size:1em;font-weight:normal;color:)css";
  out += accent;
  out +=
      R"css(})css"
      R"css(.exception-info>.struct>small{color:#888;font-size:1em})css"
      R"css(.exception-info>.title{margin:0 0 16px;line-height:1.25;word-wrap:break-word;font-size:)css";
  out += fs.title;
  out += ";color:";
  out += accent;
  out += R"css(})css"
         R"css(.frame-summary{cursor:pointer;color:#666;outline:0})css"
         R"css(.frame-summary>.app{margin-right:.5em;color:)css";
  out += accent;
  out += R"css(})css";

  // Source blocks
  out +=
      R"css(.code-block{margin:8px 0 0;padding:12px 0;overflow:auto;background:#fff;border:1px solid #e3e3e3;border-radius:3px;line-height:1.6})css"
      R"css(.code-block>.line{display:block;padding:0 12px;white-space:pre})css"
      // An inline block of its own, so tabs in the source align from the code's start
      R"css(.code-block>.line>.code{display:inline-block})css"
      R"css(.code-block>.line>.ln{display:inline-block;min-width:3em;margin-right:12px;color:#aaa;text-align:right;-webkit-user-select:none;user-select:none})css"
      R"css(.code-block>.line.-highlight{background-color:)css";
  // Also the colour the line keeps: the animation runs once and has no fill mode, so this
  // declaration takes over when it ends.
  out += highlight;
  out +=
      R"css(;-webkit-animation:line-highlight 750ms linear;animation:line-highlight 750ms linear})css";
  // A browser drops an at-rule whose name it does not know, so the same body is written under both
  // names. With no 100% step the last leg runs back to the element's own background: over 750 ms
  // the colour is highlight at 0, flash at 187.5, highlight at 375, flash at 562.5 and highlight
  // at the end.
  for (const char* keyframes : {"@-webkit-keyframes", "@keyframes"}) {
    out += keyframes;
    out += " line-highlight{0%{background-color:";
    out += highlight;
    out += "}25%{background-color:";
    out += flash;
    out += "}50%{background-color:";
    out += highlight;
    out += "}75%{background-color:";
    out += flash;
    out += "}}";
  }
  out +=
      R"css(.code-block-empty{padding:16px;color:#888;border:1px dashed #ccc;border-radius:3px;font-style:italic})css"
      R"css(.code-quote{font-size:)css";
  out += fs.small;
  out += R"css(;background:#f0f0f0;border-radius:3px;word-wrap:break-word})css"
         R"css(.code-quote.-padded{margin:8px 0 0;padding:8px 12px})css";

  // Code explorer: snippets on the left, the stack trace on the right
  out +=
      R"css(.code-explorer:after{content:"";display:table;clear:both})css"
      R"css(.code-snippets{float:left;width:45%;padding-right:24px;box-sizing:border-box})css"
      R"css(.stack-trace{float:right;width:55%})css"
      R"css(.frame-info{display:none})css"
      R"css(.frame-info.-active{display:block})css"
      R"css(.frame-info>.file{font-weight:bold;word-wrap:break-word})css"
      R"css(.frame-info>.file>a{text-decoration:none})css"
      R"css(.frame-info>.meta{margin-top:8px})css"
      R"css(.frame-info>.meta,.frame-info>.file,.stack-trace-heading>label,.conn-details>dl>dt{font-size:)css";
  // The 479px block at the end repeats this selector list with small_narrow, so a selector added
  // here belongs there too.
  out += fs.small;
  out +=
      R"css(})css"
      R"css(.stack-trace-heading{margin-bottom:8px})css"
      R"css(.stack-trace-heading>label{color:#666;cursor:pointer})css"
      R"css(.stack-trace-list{margin:0;padding:0;list-style:none})css"
      R"css(.stack-trace-list>li{margin:0;padding:0})css"
      R"css(.stack-trace-item{display:block;width:100%;margin:0;padding:6px 10px;overflow:hidden;border:0;border-radius:3px;background:transparent;color:inherit;text-align:left;cursor:pointer;font-size:)css";
  out += fs.small;
  // Items marked -all or -unknown start hidden, and -show-all on the list brings them back: that
  // selector has four classes against two, so it wins wherever it stands. The script sets
  // -show-all from the checkbox, and also at load when no item is -app.
  out +=
      R"css(})css"
      R"css(.stack-trace-item:hover{background:#ececec})css"
      R"css(.stack-trace-item.-active{background:#e2e2e2})css"
      R"css(.stack-trace-item.-all,.stack-trace-item.-unknown{display:none})css"
      R"css(.stack-trace-list.-show-all .stack-trace-item.-all,.stack-trace-list.-show-all .stack-trace-item.-unknown{display:block})css"
      R"css(.stack-trace-item>.left{float:left;max-width:75%;word-wrap:break-word})css"
      R"css(.stack-trace-item>.left:before{content:"";display:inline-block;width:6px;height:6px;margin-right:8px;border-radius:50%;background:#c8c8c8;vertical-align:middle})css"
      R"css(.stack-trace-item.-app>.left:before{background:)css";
  // Overrides the grey dot for -app items alone, through one more class in the selector.
  out += accent;
  out += R"css(})css"
         R"css(.stack-trace-item>.left>.app{margin-right:6px;color:#888})css"
         R"css(.stack-trace-item.-app>.left>.app{display:none})css"
         R"css(.stack-trace-item>.left>.filename{word-break:break-all})css"
         R"css(.stack-trace-item>.left>.filename>.line{color:#888})css"
         R"css(.stack-trace-item>.info{float:right;margin-left:12px;color:#999})css";

  // Connection details
  out +=
      R"css(.conn-details{margin-bottom:16px})css"
      R"css(.conn-details>summary{padding:4px 0;font-weight:bold;cursor:pointer})css"
      R"css(.conn-details>dl{margin:0;padding:6px 0;overflow:hidden;border-bottom:1px solid #eee})css"
      R"css(.conn-details>dl>dt{float:left;width:20%;padding-right:12px;box-sizing:border-box;font-weight:bold;word-wrap:break-word})css"
      R"css(.conn-details>dl>dd{float:left;width:80%;margin:0;word-wrap:break-word})css"
      R"css(.conn-details>dl>dd>pre{margin:0;white-space:pre-wrap;word-wrap:break-word})css";

  // Narrower screens
  out +=
      R"css(@media (max-width:959px){.code-snippets,.stack-trace{float:none;width:auto;padding:0}.stack-trace{margin-top:24px}})css"
      R"css(@media (max-width:767px){.top-details,.conn-info{padding:32px}.exception-logo{position:static;width:32px;height:32px;margin-bottom:16px}.exception-info{margin-right:0}.exception-info>.title{font-size:)css";
  // The media blocks run from wide to narrow, after the base rules, because they overlap and their
  // title selectors have equal specificity, so the later one wins. At 400px all three match: the
  // title goes from about 2.07em to 1.75em here and ends at 1.46em below.
  out += fs.title_medium;
  out +=
      R"css(}})css"
      R"css(@media (max-width:479px){.top-details,.conn-info{padding:16px}.exception-logo{display:none}.exception-info>.title{font-size:)css";
  out += fs.title_small;
  out +=
      R"css(}.frame-info>.meta,.frame-info>.file,.stack-trace-heading>label,.conn-details>dl>dt{font-size:)css";
  // Larger than small, about 0.91em against 0.83em, so these labels shrink less on the narrowest
  // screens, while .code-quote and .stack-trace-item keep small.
  out += fs.small_narrow;
  out += R"css(}})css";
}

// Written for old browsers too: no let/const, class-list and listener fallbacks.
const std::string_view SCRIPT = R"js((function () {
  function hasClass(el, name) {
    if (el.classList) return el.classList.contains(name);
    return (' ' + el.className + ' ').indexOf(' ' + name + ' ') !== -1;
  }
  function addClass(el, name) {
    if (el.classList) { el.classList.add(name); return; }
    if (!hasClass(el, name)) el.className = el.className ? el.className + ' ' + name : name;
  }
  function removeClass(el, name) {
    if (el.classList) { el.classList.remove(name); return; }
    var kept = [], parts = el.className.split(/\s+/);
    for (var i = 0; i < parts.length; i++) {
      if (parts[i] && parts[i] !== name) kept.push(parts[i]);
    }
    el.className = kept.join(' ');
  }
  function on(el, type, handler) {
    if (el.addEventListener) el.addEventListener(type, handler, false);
    else if (el.attachEvent) el.attachEvent('on' + type, function () { handler.call(el, window.event); });
  }

  var details = document.querySelectorAll('[role="stack-trace-details"]');
  var items = document.querySelectorAll('[role="stack-trace-item"]');
  var list = document.querySelector('[role="stack-trace-list"]');
  var toggle = document.querySelector('[role="show-all-toggle"]');
  if (!list || !toggle || items.length === 0) return;

  function activateIn(nodes, index) {
    for (var i = 0; i < nodes.length; i++) {
      if (hasClass(nodes[i], '-active')) removeClass(nodes[i], '-active');
    }
    for (var j = 0; j < nodes.length; j++) {
      if (nodes[j].getAttribute('data-index') === index) addClass(nodes[j], '-active');
    }
  }
  function activate(index) {
    activateIn(details, index);
    activateIn(items, index);
  }
  function clickHandler(item) {
    return function () { activate(item.getAttribute('data-index')); };
  }
  for (var i = 0; i < items.length; i++) on(items[i], 'click', clickHandler(items[i]));

  function applyToggle() {
    if (toggle.checked) addClass(list, '-show-all');
    else removeClass(list, '-show-all');
  }
  on(toggle, 'change', applyToggle);

  var firstApp = null;
  for (var k = 0; k < items.length && !firstApp; k++) {
    if (hasClass(items[k], '-app')) firstApp = items[k];
  }
  if (!firstApp) {
    toggle.checked = true;
    applyToggle();
  }
  activate((firstApp || items[0]).getAttribute('data-index'));
})();)js";

}  // namespace exception_page::detail
