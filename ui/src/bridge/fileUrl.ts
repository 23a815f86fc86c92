// The file:// address of a local file for <img> and <video>. The page's scheme is registered as local,
// so these load; each path segment is percent-encoded so names with "#", "?", "%" or spaces still
// name their own file.

export function fileUrl(path: string): string {
  const slashed = path.replace(/\\/g, "/");
  const absolute = slashed.startsWith("/") ? slashed : `/${slashed}`;
  return `file://${absolute.split("/").map(encodeURIComponent).join("/")}`;
}
