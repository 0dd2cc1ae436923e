// GTK dialogs as sheets or modal dialogs: a sheet is modal and transient for the window and answers
// through "response"; without a window the dialog runs modally and the call returns when answered
// (or, in an unattended run, is not shown at all).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "store/desktop.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkDialog GtkDialog;
typedef struct _GtkFileChooserNative GtkFileChooserNative;

namespace quorvel::bridge {

// With unattended set, a dialog without a parent is not run modally (nobody would answer it): a
// message dialog's text is logged and it answers GTK_RESPONSE_CANCEL; a file chooser answers none.
void setUnattendedDialogs(bool unattended);

// The GTK window behind a sheet window, or null to run modally.
GtkWindow* sheetParent(const std::shared_ptr<store::DesktopWindow>& sheetWindow);

// Shows the dialog; done gets the response id while the dialog still exists, then it is destroyed.
void presentDialog(GtkDialog* dialog, GtkWindow* parent, std::function<void(int response)> done);

// Shows the file chooser and releases it once answered; done gets the chosen local path, or none.
void presentFileChooser(GtkFileChooserNative* chooser, GtkWindow* parent,
                        std::function<void(std::optional<std::string>)> done);

}  // namespace quorvel::bridge
