/*
 * Holds two complete HTML pages as constant text, with styles and drawing inline so that showing
 * one needs no further request. The views refer to string literals, which live as long as the
 * program, so nothing is allocated or freed. Including the header matters: its extern declarations
 * give these const objects external linkage, without which other units could not link to them. The
 * raw strings end only at the closing parenthesis followed by HTML and a quote, so quotes and
 * parentheses inside need no escaping.
 */
#include "skiff/helpers/templates.hpp"

namespace skiff::templates {

// A drifting skiff under a red buoy: six filled, even-odd paths, no stroke.
const std::string_view NOT_FOUND_PAGE = R"HTML(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<title>Skiff doesn't know this way.</title>
<style type="text/css">
body { text-align:center;font-family:helvetica,arial;font-size:22px;
  color:#888;margin:20px}
img { max-width: 579px; width: 100%; }
#c {margin:0 auto;width:500px;text-align:left}
</style>
</head>
<body>
<h2>Skiff doesn't know this way.</h2>
<svg xmlns="http://www.w3.org/2000/svg" width="400" height="400" viewBox="0 0 400 400">
<path fill="#000000" fill-rule="evenodd" stroke="none" d="M40 300 L360 300 L320 350 L80 350 Z M100 310 L300 310 L290 322 L110 322 Z"/>
<path fill="#231f20" fill-rule="evenodd" stroke="none" d="M196 120 L204 120 L204 300 L196 300 Z M60 365 C120 355 180 375 240 365 C290 357 330 370 350 368 L350 378 C320 380 290 367 240 375 C180 385 120 365 60 375 Z"/>
<path fill="#6c1111" fill-rule="evenodd" stroke="none" d="M200 40 C245 40 280 75 280 120 L120 120 C120 75 155 40 200 40 Z M200 60 C170 60 145 85 142 110 L258 110 C255 85 230 60 200 60 Z"/>
<path fill="#f92727" fill-rule="evenodd" stroke="none" d="M210 130 L330 280 L210 280 Z M225 175 L300 268 L225 268 Z"/>
<path fill="#ff0000" fill-rule="evenodd" stroke="none" d="M190 140 L190 280 L90 280 Z"/>
<path fill="#ff4f4f" fill-rule="evenodd" stroke="none" d="M200 60 C230 60 255 85 258 110 L142 110 C145 85 170 60 200 60 Z M185 80 L215 80 L215 100 L185 100 Z"/>
</svg>
</body>
</html>
)HTML";

// The text is fixed and carries no detail of the error. The markup declares no charset, so keeping
// it to ASCII makes it read the same under the usual web encodings.
const std::string_view ERROR_500_PAGE = R"HTML(<!DOCTYPE html>
<html>
<head>
<style type="text/css">
body { text-align:center;font-family:helvetica,arial;font-size:22px;
  color:#888;margin:20px}
#c {margin:0 auto;width:500px;text-align:left}
pre {text-align:left;font-size:14px;color:#fff;background-color:#222;
  font-family:Operator,"Source Code Pro",Menlo,Monaco,Inconsolata,monospace;
  line-height:1.5;padding:10px;border-radius:2px;overflow:scroll}
</style>
</head>
<body>
<h2>Skiff has encountered an error. (500)</h2>
<p>Something wrong with the server :(</p>
</body>
</html>
)HTML";

}  // namespace skiff::templates
