/*
 * Routes the two image messages, with their request ids, to `images`. The handlers hold it by
 * reference, so it must outlive them.
 */
#include "capabilities/media/image_action_rows.h"

#include "capabilities/media/image_actions.h"
#include "support/action_table.h"

namespace zq {

void addImageActions(ActionTable& actions, ImageActions& images) {
  actions.onParams("image.extractText",
                   [&images](const std::string& id, const Json& params) { images.extractText(id, params); });
  actions.onParams("image.compress",
                   [&images](const std::string& id, const Json& params) { images.compressImg(id, params); });
}

}  // namespace zq
