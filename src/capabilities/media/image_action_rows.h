// "image.extractText" and "image.compress".
#pragma once

namespace zq {

class ActionTable;
class ImageActions;

void addImageActions(ActionTable& actions, ImageActions& images);

}  // namespace zq
