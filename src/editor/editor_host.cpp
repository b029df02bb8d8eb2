/*
 * Default parameter conversions for the editor's host, built on the shared parameter functions.
 */
#include "editor/editor_host.h"

namespace solka {

double EditorHost::default_normalized(size_t index) const {
    return plain_to_normalized(index, param_infos()[index].def);
}

double EditorHost::normalize(size_t index, double plain) const { return plain_to_normalized(index, plain); }

std::string EditorHost::display_text(size_t index, double normalized) const {
    // When constrain_plain yields no value, the text shows the parameter's default instead.
    const double plain = constrain_plain(index, normalized_to_plain(index, normalized)).value_or(param_infos()[index].def);
    return value_to_text(index, plain, true);
}

}  // namespace solka
