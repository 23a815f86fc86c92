// 分组与排序: default grouping and sort, the duration and metric thresholds, icon view defaults.

import { Group, Note, NumberField, Row, Select } from "./controls";
import type { PreferencesPaneProps } from "../../shared/paneTypes";

export const GroupModeChoices = [
  ["none", "无"],
  ["author", "按作者分组"],
  ["duration", "按视频时长分组"],
  ["likeCount", "按点赞数分组"],
  ["playCount", "按播放量分组"],
  ["platform", "按平台分组"],
  ["contentType", "按类型分组"],
  ["remark", "按备注分组"],
  ["downloadDate", "按下载日期分组"],
  ["publishDate", "按发布日期分组"],
] as const;

export const SortModeChoices = [
  ["none", "无"],
  ["downloadTimeNewest", "下载时间：新到旧"],
  ["downloadTimeOldest", "下载时间：旧到新"],
  ["publishTimeNewest", "发布时间：新到旧"],
  ["publishTimeOldest", "发布时间：旧到新"],
  ["durationShortest", "视频时长：短到长"],
  ["durationLongest", "视频时长：长到短"],
  ["likeCountHighest", "点赞数：高到低"],
  ["likeCountLowest", "点赞数：低到高"],
  ["commentCountHighest", "评论数：高到低"],
  ["commentCountLowest", "评论数：低到高"],
  ["shareCountHighest", "分享数：高到低"],
  ["shareCountLowest", "分享数：低到高"],
  ["favoriteCountHighest", "收藏数：高到低"],
  ["favoriteCountLowest", "收藏数：低到高"],
  ["playCountHighest", "播放量：高到低"],
  ["playCountLowest", "播放量：低到高"],
  ["fileNameAZ", "文件名：A-Z"],
  ["fileNameZA", "文件名：Z-A"],
  ["platformAZ", "平台：A-Z"],
  ["platformZA", "平台：Z-A"],
  ["authorAZ", "作者昵称：A-Z"],
  ["authorZA", "作者昵称：Z-A"],
  ["contentTypeAZ", "类型：A-Z"],
  ["contentTypeZA", "类型：Z-A"],
  ["fileSizeLargest", "文件大小：大到小"],
  ["fileSizeSmallest", "文件大小：小到大"],
  ["resolutionHighest", "视频分辨率：高到低"],
  ["resolutionLowest", "视频分辨率：低到高"],
  ["transcriptCharCountHighest", "字数：多到少"],
  ["transcriptCharCountLowest", "字数：少到多"],
  ["sequenceAscending", "视频编号：小到大"],
  ["sequenceDescending", "视频编号：大到小"],
] as const;

const DurationBounds = [
  ["completedDurationGroupShortUpperBound", "短视频上限（秒）", 60],
  ["completedDurationGroupMediumShortUpperBound", "中短视频上限（秒）", 180],
  ["completedDurationGroupMediumUpperBound", "中视频上限（秒）", 300],
  ["completedDurationGroupLongUpperBound", "长视频上限（秒）", 600],
] as const;

const MetricBounds = [
  ["completedMetricGroupLowUpperBound", "低区间上限", 100],
  ["completedMetricGroupMediumUpperBound", "中区间上限", 1000],
  ["completedMetricGroupHighUpperBound", "高区间上限", 10000],
] as const;

export function GroupingPane({ settings, update }: PreferencesPaneProps) {
  const spacing = Math.round(settings.completedIconGridSpacing);
  return (
    <>
      <Group title="默认分组与排序">
        <Select label="分组方式" value={settings.completedGroupMode} options={GroupModeChoices} onChange={(next) => update({ completedGroupMode: next })} />
        <Select label="排序方式" value={settings.completedSortMode} options={SortModeChoices} onChange={(next) => update({ completedSortMode: next })} />
      </Group>
      <Group title="视频时长分组阈值">
        {DurationBounds.map(([key, label]) => (
          <NumberField key={key} label={label} value={settings[key]} min={1} max={86400} onChange={(next) => update({ [key]: next })} />
        ))}
        <Note>小于短视频上限归到短视频，之后依次进入中短、中、长、超长。</Note>
        <button
          type="button"
          className="prefs-button"
          onClick={() => update(Object.fromEntries(DurationBounds.map(([key, , value]) => [key, value])))}
        >
          恢复默认值
        </button>
      </Group>
      <Group title="互动数据分组阈值">
        {MetricBounds.map(([key, label]) => (
          <NumberField key={key} label={label} value={settings[key]} min={0} max={999999999} onChange={(next) => update({ [key]: next })} />
        ))}
        <Note>用于点赞、评论、分享、收藏、播放量分组。</Note>
        <button type="button" className="prefs-button" onClick={() => update(Object.fromEntries(MetricBounds.map(([key, , value]) => [key, value])))}>
          恢复默认值
        </button>
      </Group>
      <Group title="图标视图默认设置">
        <Select
          label="显示模式"
          value={settings.completedIconGridImageSourceMode}
          options={[
            ["postCover", "封面图模式"],
            ["videoFirstFrame", "视频首帧模式"],
          ]}
          onChange={(next) => update({ completedIconGridImageSourceMode: next })}
        />
        <Select
          label="图片显示"
          value={settings.completedIconGridImageMode}
          options={[
            ["fit", "适应"],
            ["crop", "填充"],
          ]}
          onChange={(next) => update({ completedIconGridImageMode: next })}
        />
        <Select
          label="图标大小"
          value={settings.completedIconGridCardSize}
          options={[
            ["small", "小"],
            ["medium", "大"],
            ["large", "很大"],
          ]}
          onChange={(next) => update({ completedIconGridCardSize: next })}
        />
        <Row label="网格间距">
          <input
            type="range"
            aria-label="网格间距"
            min={2}
            max={24}
            step={1}
            value={spacing}
            onChange={(event) => update({ completedIconGridSpacing: Number(event.target.value) })}
          />
          <span>{spacing}</span>
        </Row>
      </Group>
    </>
  );
}
