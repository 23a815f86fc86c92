// What the UI benchmarks share: the 10,000-record library of spoken videos, the median, and the wait
// for the application to fall quiet after start-up.

import { execFileSync } from "node:child_process";
import { randomUUID } from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { MaterialFolder, recordOf } from "../../e2e/record-library.mjs";

export const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const Words = "今天分享一个做饭的小技巧大家好欢迎来到我的频道我们一起看看这个城市的夜景和街头美食记得点赞关注";

// `count` records under `root`, each with a transcript of at least `transcriptBytes` bytes.
export function spokenRecords(root, count, transcriptBytes = 2048) {
  return Array.from({ length: count }, (_, i) => {
    let transcript = `第 ${i + 1} 条：`;
    while (Buffer.byteLength(transcript) < transcriptBytes) transcript += Words;
    const fileName = `视频${i + 1}.mp4`;
    return recordOf({
      id: randomUUID(), sequenceNumber: (i % 999) + 1, title: `作品标题${i + 1}`, fileName,
      platform: "抖音", authorNickname: `作者${i % 137}`, link: `https://www.douyin.com/video/7${String(i).padStart(9, "0")}`,
      durationSeconds: 5 + ((i * 7) % 900), likeCount: (i * 7919) % 100003, transcriptText: transcript,
      transcriptSource: "speech", downloadedVideoPath: join(root, MaterialFolder, fileName),
    });
  });
}

// CPU time (clock ticks) used so far by the processes of the group the driver started.
export function groupTicks(group) {
  let ticks = 0;
  for (const line of execFileSync("ps", ["-eo", "pid=,pgid="], { encoding: "utf8" }).split("\n")) {
    const [pid, pgid] = line.trim().split(/\s+/);
    if (Number(pgid) !== group) continue;
    try {
      const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // gone already
    }
  }
  return ticks;
}

// Idle: the first opening of a library writes what it lacks (transcript files for records that hold
// their text inline), which takes seconds at 10,000 records; the application counts as idle once it
// has used at most 2 % of a CPU for three seconds running, longer than it waits after its last command
// before it gives freed memory back to the system (two seconds).
export async function waitForIdle(group) {
  const deadline = Date.now() + 120000;
  let quiet = 0;
  let last = groupTicks(group);
  while (quiet < 6 && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 500));
    const now = groupTicks(group);
    quiet = now - last <= 1 ? quiet + 1 : 0;
    last = now;
  }
}
