/*
 * Puts one candidate folder to Bridge::folderRefusal: the given one if there is one, else the
 * remembered one. A refused candidate leaves folder empty and refusal set, and a refused given
 * folder does not fall back to the remembered one.
 */
#include "app/launch_folder.h"

#include "platform/text.h"
#include "store/store.h"

namespace quorvel::app {

using platform::isValidUtf8;
using platform::shownAsUtf8;

LaunchFolder chooseLaunchFolder(const std::optional<std::string>& given, const store::Store& store) {
  LaunchFolder launch;
  if (given) {
    launch.refusal = bridge::Bridge::folderRefusal(*given);
    if (!launch.refusal) {
      launch.folder = given;
      launch.remember = !store.savedFolder();
    } else if (!isValidUtf8(*given)) {
      launch.error = "The --folder path isn't UTF-8 text: " + shownAsUtf8(*given);
    } else {
      launch.error = "The --folder path isn't a folder: " + *given;
    }
    return launch;
  }
  const std::optional<std::string> remembered = bridge::Bridge::rememberedFolder(store);
  // Having nothing remembered is no refusal, so the result stays empty.
  if (!remembered) return launch;
  launch.refusal = bridge::Bridge::folderRefusal(*remembered);
  if (!launch.refusal) {
    launch.folder = remembered;
    launch.remember = true;
  }
  return launch;
}

}  // namespace quorvel::app
