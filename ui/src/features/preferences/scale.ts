// The interface scale: a preset zooms every application window; each window applies the stored preset
// at start and follows previews sent while it is open.

export const ScaleStorageKey = "movuna.interface-scale-preset";
export const InterfaceScaleEvent = "movuna-interface-scale";

const Zooms: Record<string, number> = { small: 0.9, medium: 1.0, large: 1.15 };

export function zoomOf(preset: unknown): number {
  return typeof preset === "string" && preset in Zooms ? Zooms[preset] : 1.0;
}

export function applyScale(preset: unknown, doc: Document = document) {
  const zoom = String(zoomOf(preset));
  doc.documentElement.dataset.interfaceZoom = zoom;
  doc.documentElement.style.setProperty("zoom", zoom);
}

export function storeScale(preset: string) {
  try {
    window.localStorage.setItem(ScaleStorageKey, preset);
  } catch {
    // Without storage the next start uses the saved setting.
  }
}

export function storedScale(): string | null {
  try {
    return window.localStorage.getItem(ScaleStorageKey);
  } catch {
    return null;
  }
}
