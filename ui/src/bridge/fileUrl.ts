// The file:// address of a local file, for <img> and <video> in the application's own pages (only
// they may load local files). Each path segment is percent-encoded, so names with "#", "?", "%",
// spaces or Chinese characters still name their own file instead of ending the path early.
//
// Only absolute paths have an address; anything else gives "", which callers treat as "no file".
export function fileUrl(path: string): string {
  if (!path.startsWith("/")) return "";
  return "file://" + path.split("/").map(encodeURIComponent).join("/");
}
