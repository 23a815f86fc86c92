// Speech fixtures for the end-to-end tests: spoken clips made with espeak-ng, sox and ffmpeg, and a
// tiny model shaped like SenseVoiceSmall (made by the system's python3-onnx) packed as a release.

import { createHash, randomBytes } from "node:crypto";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const repo = join(dirname(fileURLToPath(import.meta.url)), "..");

// An H.264/AAC mp4 that speaks each utterance (Mandarin) with `gap` seconds of silence around them.
export function makeSpeechClip(path, utterances, gap = 0.8) {
  const work = `${path}-speech`;
  mkdirSync(work, { recursive: true });
  const padded = utterances.map((text, i) => {
    const raw = join(work, `u${i}.wav`);
    const out = join(work, `p${i}.wav`);
    execFileSync("espeak-ng", ["-v", "cmn", "-w", raw, text]);
    execFileSync("sox", ["-V1", raw, "-r", "16000", "-c", "1", "-b", "16", out, "pad", String(gap),
      i + 1 === utterances.length ? String(gap) : "0"]);
    return out;
  });
  const joined = join(work, "speech.wav");
  if (padded.length === 1) copyFileSync(padded[0], joined);
  else execFileSync("sox", ["-V1", ...padded, joined]);
  execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "color=c=black:size=160x120:rate=10", "-i", joined,
    "-shortest", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-c:a", "aac", path]);
  rmSync(work, { recursive: true, force: true });
}

function sha256(file) {
  return createHash("sha256").update(readFileSync(file)).digest("hex");
}

function row(file) {
  return { name: file.split("/").pop(), size: statSync(file).size, sha256: sha256(file) };
}

// The release the test's server offers: "archive" (a tar.bz2 holding the model and token list under
// `folder`, padded with a skipped file so the download takes a few progress steps), "vad", and the
// manifest the test launcher takes, written to `manifestPath`.
export function makeSpeechRelease(dir, manifestPath) {
  const folder = "sensevoice-tiny";
  const files = join(dir, "files");
  mkdirSync(files, { recursive: true });
  execFileSync("/usr/bin/python3", [join(repo, "tests/fixtures/make_tiny_sensevoice.py"), files]);
  copyFileSync(join(repo, ".deps/silero-vad/silero_vad_v5.onnx"), join(files, "silero_vad.onnx"));
  const members = join(dir, "staging", folder);
  mkdirSync(members, { recursive: true });
  copyFileSync(join(files, "model.int8.onnx"), join(members, "model.int8.onnx"));
  copyFileSync(join(files, "tokens.txt"), join(members, "tokens.txt"));
  writeFileSync(join(members, "README.bin"), randomBytes(3 << 20));
  const archive = join(dir, "release.tar.bz2");
  execFileSync("tar", ["-cjf", archive, "-C", join(dir, "staging"), folder]);
  const manifest = {
    archivePath: "/releases/sensevoice-tiny.tar.bz2",
    archiveSize: statSync(archive).size,
    archiveSha256: sha256(archive),
    archiveFolder: folder,
    vadPath: "/releases/silero_vad.onnx",
    model: row(join(files, "model.int8.onnx")),
    tokens: row(join(files, "tokens.txt")),
    vad: row(join(files, "silero_vad.onnx")),
  };
  writeFileSync(manifestPath, JSON.stringify(manifest));
  return { manifest, archive: readFileSync(archive), vad: readFileSync(join(files, "silero_vad.onnx")) };
}

// The test launcher built beside the application (see tests/launcher).
export function launcherPath(app) {
  return join(dirname(app), "..", "tests", "launcher", "movuna_test_launcher");
}
