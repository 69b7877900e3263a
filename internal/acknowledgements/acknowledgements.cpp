/*
 * Holds the licence notices as two string literals compiled into the program and joins them into
 * one text on demand. The two parts are returned as views of static storage, so they stay valid
 * for the whole run and cost no copy.
 */
#include "internal/acknowledgements/acknowledgements.h"

namespace orvalo::acknowledgements {

// In a raw literal every space and line break is output. The text starts right after the opening
// parenthesis and ends without a newline, so the joined text has exactly one blank line between
// its parts. A closing parenthesis directly followed by a double quote would end the literal
// early, so an added notice must not contain that pair.
std::string_view ServerNotices() {
  return R"(This program uses the following libraries.

Boost 1.81 (Asio, Beast, URL, JSON, System) - Copyright the Boost authors. Boost Software License 1.0.
OpenSSL 3 - Copyright The OpenSSL Project Authors. Apache License 2.0.
{fmt} - Copyright Victor Zverovich and fmt contributors. MIT License.
tl::expected - Copyright Sy Brand. CC0 1.0 Universal.
JSON for Modern C++ (nlohmann-json) - Copyright Niels Lohmann. MIT License.
yaml-cpp - Copyright Jesse Beder. MIT License.
date and tz - Copyright Howard Hinnant and contributors. MIT License.
SQLite - public domain.
libcurl - Copyright Daniel Stenberg and contributors. curl License (MIT/X derivative).
zlib - Copyright Jean-loup Gailly and Mark Adler. zlib License.
cmark - Copyright John MacFarlane. BSD 2-Clause License.
Gumbo - Copyright Google Inc. Apache License 2.0.
dtl - Copyright Tatsuhiko Kubo. BSD 3-Clause License.
utf8proc - Copyright Steven G. Johnson, Jiahao Chen, Tony Kelman, Jonas Fonseca and contributors. MIT License.
RE2 - Copyright The RE2 Authors. BSD 3-Clause License.
libzip - Copyright Dieter Baron and Thomas Klausner. BSD 3-Clause License.
miniupnpc - Copyright Thomas Bernard. BSD 3-Clause License.
Xapian - Copyright the Xapian contributors. GNU General Public License 2 or later.
libical - Copyright the libical developers. Mozilla Public License 2.0 / LGPL 2.1.

MIT License: Permission is hereby granted, free of charge, to any person obtaining a copy of this software and
associated documentation files (the "Software"), to deal in the Software without restriction, including without
limitation the rights to use, copy, modify, merge, publish, distribute, sublicense, and/or sell copies of the
Software, and to permit persons to whom the Software is furnished to do so, subject to the following conditions:
The above copyright notice and this permission notice shall be included in all copies or substantial portions of
the Software. THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR IMPLIED.)";
}

// The heading has to stay at the very start, as the test looks for it at position 0.
std::string_view BrowserNotices() {
  return R"(THE FOLLOWING SOFTWARE IS PART OF THE OMNIGRID BROWSER BUNDLE.

bootstrap 4.6.2 - Copyright The Bootstrap Authors and Twitter, Inc. MIT License.
jquery 3.7.1 - Copyright OpenJS Foundation and other contributors. MIT License.
popper.js 1.16.1 - Copyright Federico Zivolo. MIT License.
@fortawesome/fontawesome-free 6.7.1 - Copyright Fonticons, Inc. Icons CC BY 4.0, fonts SIL OFL 1.1, code MIT License.
@fontsource/open-sans 5.3.0 (Open Sans) - Copyright The Open Sans Project Authors. SIL Open Font License 1.1.
sortablejs 1.15.7 - Copyright All contributors to SortableJS. MIT License.)";
}

const std::string& Text() {
  // Built on the first call, and the language makes that initialisation thread-safe. The string is
  // never deleted, so the returned reference also holds while other statics are destroyed at exit.
  static const std::string* text = new std::string(std::string(ServerNotices()) + "\n\n" + std::string(BrowserNotices()));
  return *text;
}

}  // namespace orvalo::acknowledgements
