// The image store's two commands: store an image the page sends as a data
// URI under a source's folder, and read a stored image back as a data URI.
// Saving is synchronous on the main thread; reading may meet a large file,
// so it runs on the blocking pool while the page still sees a plain answer.
#include "commands/registry.h"
#include "media/media.h"

namespace commands {

void register_media_commands(CommandTable& table) {
  table.add("save_media_from_base64", Kind::sync,
            handler([](const std::string& source, const std::string& data_uri) {
              return media::save_base64_media(source, data_uri);
            }, arg<std::string>("source"), arg<std::string>("dataUri")));
  table.add("read_media_file", Kind::blocking,
            handler([](const std::string& path) { return media::read_media_as_base64(path); },
                    arg<std::string>("path")));
}

}  // namespace commands
