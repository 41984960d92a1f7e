/*
 * Holds the text of a starter vennic.yml as one compile-time constant and hands it out unchanged.
 * Outside `mode: static`, its lines are blank or YAML comments, so parsing it as it stands sets
 * that single key, and the rest are examples to uncomment.
 */
#include "app/config.h"

namespace vennic::app {

namespace {

// Written where an app has no vennic.yml yet: serves public/, and explains
// the other keys in comments.
constexpr std::string_view kStub = R"stub(# vennic.yml: how this app runs.
# Edit this file, then run "vennic deploy" to apply it.
# Run "vennic guide" in the container for how apps work here.
#
# As written, vennic serves the public/ directory as static files;
# public/index.html starts as a placeholder page.

mode: static

# description: one line saying what this app is. It is shown on the
# app's page, and the assistant starts there the next time it works on
# the app.
# description: A tiny guest book.

# mode: static serves public/ exactly as it is on disk. Good for plain
# HTML or a built frontend; nothing runs.

# mode: app runs your own command in the workspace container instead
# of serving files.
# The command must listen on 0.0.0.0:$PORT ($PORT is set for it).
# prepare: runs before every start, for example to build the app
# from src/.
#
# mode: app
# prepare: cd src && go build -o ../bin/server .
# run: ./bin/server
# env:
#   GREETING: hello
)stub";

}  // namespace

// The view points at a string literal, so it stays valid for the whole run and the caller has
// nothing to free.
std::string_view ConfigStub() { return kStub; }

}  // namespace vennic::app
