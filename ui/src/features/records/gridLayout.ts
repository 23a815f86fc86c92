// The icon grid's geometry and its status line.

import { columnTitle } from "./columns";
import { GroupLabels, groupModeOf } from "./grouping";
import type { AppSettings } from "./recordTypes";
import { SortTable, sortModeOf } from "./sorting";

export const CardSizes: Record<string, number> = { extraSmall: 112, small: 128, medium: 144, large: 164, extraLarge: 184 };
export const CardSizeSteps = ["extraSmall", "small", "medium", "large", "extraLarge"];

export const AspectRatios: Record<string, { ratio: number; label: string }> = {
  portraitThreeFour: { ratio: 3 / 4, label: "3:4" },
  landscapeFourThree: { ratio: 4 / 3, label: "4:3" },
  portraitNineSixteen: { ratio: 9 / 16, label: "9:16" },
  landscapeSixteenNine: { ratio: 16 / 9, label: "16:9" },
};

export const MetricNames: Record<string, string> = {
  likeCount: "点赞",
  commentCount: "评论",
  shareCount: "分享",
  favoriteCount: "收藏",
  playCount: "播放量",
};

export const ParameterNames: Record<string, string> = { duration: "时长", fileSize: "大小", resolution: "清晰度" };

export const GridSpacingMin = 8;
export const GridSpacingMax = 24;

export interface GridGeometry {
  cardWidth: number;
  imageHeight: number;
  columns: number;
  rowHeight: number;
  spacing: number;
}

function stringList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((item): item is string => typeof item === "string") : [];
}

export function gridFields(settings: AppSettings) {
  const text = (key: string, fallback: string) => (typeof settings[key] === "string" ? (settings[key] as string) : fallback);
  return {
    primary: text("completedIconGridPrimaryField", "author"),
    metrics: stringList(settings.completedIconGridMetricFields).filter((key) => key in MetricNames).slice(0, 3),
    parameters: stringList(settings.completedIconGridVideoParameterFields).filter((key) => key in ParameterNames).slice(0, 3),
    extra: [text("completedIconGridField4", "none"), text("completedIconGridField5", "none"), text("completedIconGridField6", "none")],
  };
}

export function gridGeometry(settings: AppSettings, viewportWidth: number): GridGeometry {
  const cardWidth = CardSizes[String(settings.completedIconGridCardSize)] ?? CardSizes.medium;
  const ratio = AspectRatios[String(settings.completedIconGridCoverAspectRatio)]?.ratio ?? 3 / 4;
  const raw = Number(settings.completedIconGridSpacing);
  const spacing = Number.isFinite(raw) ? Math.min(GridSpacingMax, Math.max(GridSpacingMin, raw)) : GridSpacingMin;
  const imageHeight = Math.round(cardWidth / ratio);
  const columns = Math.max(1, Math.floor((viewportWidth - 4 + spacing) / (cardWidth + spacing)));
  return { cardWidth, imageHeight, columns, rowHeight: imageHeight + 120 + spacing, spacing };
}

function fieldTitle(settings: AppSettings, key: string): string {
  if (key === "duration") return "视频时长";
  return columnTitle(settings, key);
}

export function gridStatusLine(settings: AppSettings): string {
  const mode = settings.completedIconGridImageSourceMode === "videoFirstFrame" ? "视频首帧模式" : "封面图模式";
  const ratio = AspectRatios[String(settings.completedIconGridCoverAspectRatio)]?.label ?? "3:4";
  const image = settings.completedIconGridImageMode === "fit" ? "适应" : "裁切";
  const group = GroupLabels[groupModeOf(settings.completedGroupMode)];
  const sort = SortTable[sortModeOf(settings.completedSortMode)].label;
  const fields = gridFields(settings);
  const parts = [
    fields.primary === "none" ? "平台" : `${fieldTitle(settings, fields.primary)}+平台`,
    fields.metrics.length === 0 ? "无" : fields.metrics.map((key) => MetricNames[key]).join("+"),
    `视频参数(${fields.parameters.length === 0 ? "无" : fields.parameters.map((key) => ParameterNames[key]).join("+")})`,
    ...fields.extra.filter((key) => key !== "none").map((key) => fieldTitle(settings, key)),
  ];
  return `显示：${mode}  比例：${ratio}  图片：${image}  分组：${group}  排序：${sort}  字段：${parts.join(" / ")}`;
}

// Toggling one of up to three metric or parameter fields; a fourth is refused.
export function toggleLimited(list: readonly string[], key: string): string[] | "最多选择 3 个字段" {
  if (list.includes(key)) return list.filter((each) => each !== key);
  if (list.length >= 3) return "最多选择 3 个字段";
  return [...list, key];
}
