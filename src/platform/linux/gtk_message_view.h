// The text of a message dialog, whatever its length. A page or another program may hand a dialog
// a message of any size; a label wraps a run without break points in time that grows with the
// square of its length, so a long message goes into a read-only text view instead, which lays it
// out in about linear time while the main loop runs on.
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace zq {

enum class DialogText { Primary, Secondary };

// Sets the dialog's primary or secondary text to `message`. A short primary text scrolls when it is
// higher than a share of the screen near `near`; a long message of either kind is shown in a
// scrolled text view in place of its label. Returns true when the text view was used: it then
// takes the focus, so the caller gives it back to the default button.
bool setDialogText(GtkMessageDialog* dialog, DialogText which, const std::string& message, GtkWindow* near);

}  // namespace zq
