// The preferences window's sections, in side-bar order. A section's screen gets the pane props and
// writes only into the working copy.

import type { ComponentType } from "react";
import { AiSettingsPane } from "../ai/AiSettingsPane";
import { AdvancedPane } from "./AdvancedPane";
import { CreatorPane } from "./CreatorPane";
import { DownloadPane } from "./DownloadPane";
import { GeneralPane } from "./GeneralPane";
import { GroupingPane } from "./GroupingPane";
import { MarkdownPane } from "./MarkdownPane";
import type { PreferencesPaneProps } from "../../shared/paneTypes";
import { TranscriptionPane } from "../transcription/TranscriptionPane";

export type SectionId = "general" | "download" | "grouping" | "markdown" | "aiAssistant" | "creator" | "transcription" | "advanced";

export interface Section {
  id: SectionId;
  title: string;
  // Sections that head their own screen leave this empty.
  subtitle: string;
  Pane: ComponentType<PreferencesPaneProps>;
}

export const Sections: readonly Section[] = [
  { id: "general", title: "常规", subtitle: "把常用界面和输出行为放在一起，减少主界面的干扰。", Pane: GeneralPane },
  { id: "download", title: "下载", subtitle: "这里只放下载相关入口，不恢复任何微信客服任务自动拉取能力。", Pane: DownloadPane },
  { id: "grouping", title: "分组与排序", subtitle: "这里配置列表视图和图标视图共用的分组、排序和图标默认显示规则。", Pane: GroupingPane },
  { id: "markdown", title: "Markdown", subtitle: "导出 Markdown 笔记时使用的目录、命名规则和写入内容。", Pane: MarkdownPane },
  { id: "aiAssistant", title: "AI 文稿助手", subtitle: "", Pane: AiSettingsPane },
  { id: "creator", title: "主页识别", subtitle: "主页识别用于批量获取博主主页的视频列表。推荐先登录后再识别。", Pane: CreatorPane },
  { id: "transcription", title: "语音转写", subtitle: "", Pane: TranscriptionPane },
  { id: "advanced", title: "高级", subtitle: "放不常用的维护入口，危险操作都保留二次确认。", Pane: AdvancedPane },
];

// The requested section, or 常规 for none or an unknown one.
export function sectionOf(id: unknown): Section {
  return Sections.find((section) => section.id === id) ?? Sections[0];
}
