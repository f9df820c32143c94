#include "app/link_handoff.h"

#include <glib.h>

#include "controller/controller.h"
#include "storage/paths.h"
#include "text/unicode_text.h"

namespace LinkHandoff {

void deliver(Controller& controller, const std::string& link) {
    if (link.empty()) return;
    // The log hides links; the scheme and length say enough to follow a hand-over.
    g_autofree gchar* scheme = g_uri_parse_scheme(link.c_str());
    Paths::log("Получена ссылка (схема " + std::string(scheme ? scheme : "нет") + ", " +
               std::to_string(Text::unicode(link).countChar32()) + " символов)");
    // Before the page is ready the controller keeps it for "ready".
    controller.handleLink(link);
}

}  // namespace LinkHandoff
