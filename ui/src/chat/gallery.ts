// Stored chat texts that carry images start with a marker holding the image
// references as a compact JSON array: media-store paths or data URLs. Every
// channel writes it this way, so the page reads and writes the same form.

const PREFIX = "<!--GALLERY:";
const END = "]-->";

export function withGallery(images: string[] | null | undefined, text: string): string {
  if (!images || images.length === 0) return text;
  return PREFIX + JSON.stringify(images) + "-->" + text;
}

export interface GalleryText {
  images: string[];
  text: string;
}

// The marker counts only at the very start; anything that does not read as
// a list of texts is shown as the plain text it is.
export function readGallery(stored: string): GalleryText {
  if (!stored.startsWith(PREFIX)) return { images: [], text: stored };
  // A path may itself hold "]-->"; the marker ends at the first one that
  // closes a whole list.
  for (let end = stored.indexOf(END, PREFIX.length); end >= 0; end = stored.indexOf(END, end + 1)) {
    let list: unknown;
    try {
      list = JSON.parse(stored.slice(PREFIX.length, end + 1));
    } catch {
      continue;
    }
    if (Array.isArray(list) && list.every((x) => typeof x === "string")) {
      return { images: list, text: stored.slice(end + END.length) };
    }
    break;
  }
  return { images: [], text: stored };
}

export const isDataUrl = (ref: string) => ref.startsWith("data:");
