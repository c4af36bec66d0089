// The measurer's text engine on Qt: lays a text out with the application's font at a style's
// size and weight.
#pragma once

#include "app/providers/theme.h"

namespace velora::shell {

// Needs a QGuiApplication (fonts come from the platform).
providers::TextLayout qtTextLayout();

}  // namespace velora::shell
