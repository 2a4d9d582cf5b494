// SPDX-License-Identifier: GPL-3.0-or-later
// Preloaded into a Qt program, ends its event loop with 0 as soon as its first window has been exposed, once
// the paint that the exposure asks for has been done, so that a whole run measures start-up to a shown window.

#include "onfirstexpose.h"

#include <QCoreApplication>

namespace {

void install_filter()
{
    qApp->installEventFilter(new OnFirstExpose(qApp, [] {}));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(install_filter)
