// The frame picker's arithmetic: duration, positions and the time texts. React-free.

export interface TimelineFrame {
  timestampSeconds: number;
  imagePath: string;
}
export interface TimelineSnapshot {
  durationSeconds: number | null;
  frames: TimelineFrame[];
}

// The command answers a loosely typed object; frames without a time or a path are left out.
export function readTimeline(value: unknown): TimelineSnapshot {
  const object = (value && typeof value === "object" ? value : {}) as Record<string, unknown>;
  const duration = typeof object.durationSeconds === "number" && Number.isFinite(object.durationSeconds) ? object.durationSeconds : null;
  const frames = Array.isArray(object.frames)
    ? object.frames.flatMap((frame) => {
        const f = (frame && typeof frame === "object" ? frame : {}) as Record<string, unknown>;
        return typeof f.timestampSeconds === "number" && typeof f.imagePath === "string"
          ? [{ timestampSeconds: f.timestampSeconds, imagePath: f.imagePath }]
          : [];
      })
    : [];
  return { durationSeconds: duration, frames };
}

// The timeline's duration, else the record's, else 0.
export function pickerDuration(timeline: TimelineSnapshot | null, recordSeconds: number | null | undefined): number {
  const value = timeline?.durationSeconds ?? recordSeconds ?? 0;
  return Number.isFinite(value) && value > 0 ? value : 0;
}

export function clampPosition(seconds: number, duration: number): number {
  if (!Number.isFinite(seconds) || seconds < 0) return 0;
  return duration > 0 ? Math.min(seconds, duration) : seconds;
}

// MM:SS with minutes not wrapped at the hour.
export function minutesSeconds(seconds: number): string {
  const whole = Math.max(0, Math.floor(seconds));
  return `${String(Math.floor(whole / 60)).padStart(2, "0")}:${String(whole % 60).padStart(2, "0")}`;
}

export function isCurrentFrame(frame: TimelineFrame, position: number): boolean {
  return Math.abs(frame.timestampSeconds - position) <= 0.05;
}
