// The workspace's dialogs. Each is shown for one request and answers through its callbacks.

import { useState } from "react";
import type { MovunaFileCandidate, MovunaOpenContext } from "../../bridge/generated/commands";
import { Dialog } from "../../components/Dialog";
import { type ImageExportMode, type MovunaExportChoice, type StandaloneChoice, TableColumns } from "./libraryFlows";
import { distinctTrimmed, samePath } from "./names";

export function NameLibraryDialog({ onCancel, onCreate }: { onCancel(): void; onCreate(name: string): void }) {
  const [name, setName] = useState("Movuna视频库");
  const blank = name.trim() === "";
  const create = () => {
    if (!blank) onCreate(name);
  };
  return (
    <Dialog
      title="给视频库起个名字"
      subtitle="例如：抖音素材库、口播选题库、客户项目-2025。名称会作为视频库文件夹的名字。"
      onClose={onCancel}
      buttons={[
        { label: "取消", onClick: onCancel },
        { label: "创建视频库", onClick: create, kind: "primary", disabled: blank },
      ]}
    >
      <label className="field">
        <span className="field__label">视频库名称</span>
        <input
          className="field__input"
          aria-label="视频库名称"
          autoFocus
          value={name}
          onChange={(event) => setName(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter") {
              event.preventDefault();
              create();
            }
          }}
        />
      </label>
    </Dialog>
  );
}

export function FileChooserDialog({
  files,
  preselectPath,
  onCancel,
  onOpen,
}: {
  files: MovunaFileCandidate[];
  preselectPath?: string;
  onCancel(): void;
  onOpen(path: string): void;
}) {
  const initial = files.find((file) => preselectPath && samePath(file.path, preselectPath)) ?? files[0];
  const [chosen, setChosen] = useState(initial?.path ?? "");
  return (
    <Dialog
      title="选择 Movuna 文件"
      subtitle="这个文件夹里有多个 Movuna 文件。系统已将推荐打开的文件放在第一项，你也可以选择其他视频库。"
      onClose={onCancel}
      wide
      buttons={[
        { label: "取消", onClick: onCancel },
        { label: "打开", onClick: () => onOpen(chosen), kind: "primary", disabled: chosen === "" },
      ]}
    >
      <ul className="file-list" role="listbox" aria-label="Movuna 文件">
        {files.map((file, index) => (
          <li
            key={file.path}
            role="option"
            aria-selected={file.path === chosen}
            className={file.path === chosen ? "file-list__row file-list__row--chosen" : "file-list__row"}
            onClick={() => setChosen(file.path)}
            onDoubleClick={() => onOpen(file.path)}
          >
            <span className="file-list__name">{file.fileName}</span>
            {index === 0 ? <span className="pill pill--accent">推荐打开</span> : null}
            <span className="file-list__meta">{file.videoCount === null ? "无法读取" : `${file.videoCount} 条视频`}</span>
            <span className="file-list__meta">{file.modifiedTime ?? "未知修改时间"}</span>
            <span className="file-list__path">{file.path}</span>
          </li>
        ))}
      </ul>
    </Dialog>
  );
}

export function StandaloneDialog({
  context,
  onChoose,
}: {
  context: MovunaOpenContext;
  onChoose(choice: StandaloneChoice | null): void;
}) {
  return (
    <Dialog
      title="打开 Movuna 文件"
      subtitle="这是一个独立的 Movuna 文件。你可以先查看数据，也可以转为视频库后继续管理。"
      onClose={() => onChoose(null)}
      wide
      buttons={[
        { label: "取消", onClick: () => onChoose(null) },
        { label: "仅查看数据", onClick: () => onChoose("view") },
        { label: "不链接视频，转为视频库", onClick: () => onChoose("convert") },
        { label: "重新链接视频并转为视频库", onClick: () => onChoose("relinkConvert"), kind: "primary" },
      ]}
    >
      <div className="file-list__row">
        <span className="file-list__name">{context.fileName || "Movuna 文件"}</span>
        <span className="file-list__meta">{`${context.totalCount} 条记录`}</span>
        <span className="file-list__meta">{context.message}</span>
        <span className="file-list__path">{context.path}</span>
      </div>
    </Dialog>
  );
}

export function RenameDialog({
  current,
  onCancel,
  onSave,
}: {
  current: string;
  onCancel(): void;
  onSave(name: string): Promise<boolean>;
}) {
  const [name, setName] = useState(current);
  const save = async () => {
    if (await onSave(name)) onCancel();
  };
  return (
    <Dialog
      title="重命名 Movuna 文件"
      subtitle="手动命名后会停止自动命名，可在“视频库”菜单恢复。"
      onClose={onCancel}
      buttons={[
        { label: "取消", onClick: onCancel },
        { label: "保存", onClick: () => void save(), kind: "primary" },
      ]}
    >
      <input
        className="field__input"
        aria-label="Movuna 文件名"
        autoFocus
        value={name}
        onChange={(event) => setName(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter") {
            event.preventDefault();
            void save();
          }
        }}
      />
    </Dialog>
  );
}

// Stays open while the export runs (its button waits); the host closes it once the table is written.
export function ExportTableDialog({ onCancel, onExport }: { onCancel(): void; onExport(keys: string[]): Promise<void> }) {
  const [checked, setChecked] = useState<Set<string>>(() => new Set(TableColumns.map(([key]) => key)));
  const [exporting, setExporting] = useState(false);
  const toggle = (key: string) =>
    setChecked((current) => {
      const next = new Set(current);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });
  return (
    <Dialog
      title="导出表格"
      subtitle="选择导出字段（按当前筛选结果导出）"
      onClose={onCancel}
      wide
      buttons={[
        { label: "取消", onClick: onCancel },
        {
          label: "导出",
          kind: "primary",
          disabled: exporting,
          onClick: () => {
            setExporting(true);
            void onExport(TableColumns.map(([key]) => key).filter((key) => checked.has(key))).finally(() => setExporting(false));
          },
        },
      ]}
    >
      <div className="check-grid">
        {TableColumns.map(([key, title]) => (
          <label key={key} className="check">
            <input type="checkbox" checked={checked.has(key)} onChange={() => toggle(key)} />
            {title}
          </label>
        ))}
      </div>
    </Dialog>
  );
}

const ImageModes: ReadonlyArray<readonly [ImageExportMode, string]> = [
  ["original", "内嵌原图 Base64（大体积）"],
  ["compressed", "内嵌压缩版 Base64（小体积）"],
  ["none", "不内嵌，只保留路径"],
];

export function ExportMovunaDialog({
  count,
  onCancel,
  onContinue,
}: {
  count: number;
  onCancel(): void;
  onContinue(choice: MovunaExportChoice): void;
}) {
  const [choice, setChoice] = useState<MovunaExportChoice>({
    includeSpeechTranscripts: true,
    includeOcrTranscripts: true,
    includeCreativeTranscripts: true,
    coverMode: "original",
    firstFrameMode: "original",
    includeTaskCenterHistory: true,
  });
  const flag = (key: keyof MovunaExportChoice, label: string) => (
    <label className="check">
      <input
        type="checkbox"
        checked={choice[key] === true}
        onChange={(event) => setChoice({ ...choice, [key]: event.target.checked })}
      />
      {label}
    </label>
  );
  const mode = (key: "coverMode" | "firstFrameMode", label: string) => (
    <label className="field">
      <span className="field__label">{label}</span>
      <select
        className="field__input"
        value={choice[key]}
        onChange={(event) => setChoice({ ...choice, [key]: event.target.value as ImageExportMode })}
      >
        {ImageModes.map(([value, text]) => (
          <option key={value} value={value}>
            {text}
          </option>
        ))}
      </select>
    </label>
  );
  return (
    <Dialog
      title="自定义导出 Movuna 文件"
      subtitle={`将导出当前选择的 ${count} 个视频；视频基础信息始终保留。`}
      onClose={onCancel}
      buttons={[
        { label: "取消", onClick: onCancel },
        { label: "继续导出", onClick: () => onContinue(choice), kind: "primary" },
      ]}
    >
      <label className="check">
        <input type="checkbox" checked disabled />
        视频基础信息（必须）
      </label>
      {flag("includeSpeechTranscripts", "所有语音文稿")}
      {flag("includeOcrTranscripts", "所有 OCR 识别文稿")}
      {flag("includeCreativeTranscripts", "所有自定义文稿（文稿一至文稿五）")}
      {flag("includeTaskCenterHistory", "任务中心历史记录")}
      {mode("coverMode", "封面图")}
      {mode("firstFrameMode", "视频首帧")}
      <p className="note">原图适合完整备份；压缩版体积更小；不内嵌时仍保留原有素材路径。</p>
    </Dialog>
  );
}

export interface MarkdownResult {
  ok: number;
  failed: number;
  folder: string;
  error: string;
}

export function MarkdownResultDialog({
  result,
  onClose,
  onOpenFolder,
}: {
  result: MarkdownResult;
  onClose(): void;
  onOpenFolder(folder: string): void;
}) {
  return (
    <Dialog
      title="Markdown 导出完成"
      onClose={onClose}
      buttons={[
        { label: "知道了", onClick: onClose },
        { label: "打开文件夹", onClick: () => onOpenFolder(result.folder), kind: "primary", disabled: result.folder === "" },
      ]}
    >
      <p>{`成功 ${result.ok} 个，失败 ${result.failed} 个。`}</p>
      <p>{`导出目录：${result.folder || "未配置导出目录"}`}</p>
      {result.error ? <p className="note note--error">{result.error}</p> : null}
    </Dialog>
  );
}

export function BatchTypeDialog({
  count,
  options,
  onCancel,
  onSave,
}: {
  count: number;
  options: string[];
  onCancel(): void;
  onSave(type: string | null): Promise<boolean>;
}) {
  // "" is the placeholder; "\u0000clear" asks for an empty type.
  const [value, setValue] = useState("");
  const save = async () => {
    const type = value === "" ? null : value === "\u0000clear" ? "" : value;
    if (await onSave(type)) onCancel();
  };
  return (
    <Dialog
      title="批量修改类型"
      subtitle={`当前已选 ${count} 项`}
      onClose={onCancel}
      buttons={[
        { label: "取消", onClick: onCancel },
        { label: "保存", onClick: () => void save(), kind: "primary" },
      ]}
    >
      <select className="field__input" aria-label="类型" value={value} onChange={(event) => setValue(event.target.value)}>
        <option value="">请选择类型</option>
        <option value={"\u0000clear"}>清空类型</option>
        {options.map((option) => (
          <option key={option} value={option}>
            {option}
          </option>
        ))}
      </select>
    </Dialog>
  );
}

export function BatchRemarkDialog({
  count,
  onCancel,
  onSave,
}: {
  count: number;
  onCancel(): void;
  onSave(remark: string): Promise<boolean>;
}) {
  const [remark, setRemark] = useState("");
  return (
    <Dialog
      title="批量备注"
      subtitle={`当前已选 ${count} 项`}
      onClose={onCancel}
      buttons={[
        { label: "取消", onClick: onCancel },
        { label: "保存", onClick: () => void onSave(remark).then((ok) => ok && onCancel()), kind: "primary" },
      ]}
    >
      <textarea
        className="field__input field__input--area"
        aria-label="备注"
        placeholder="输入要批量写入的备注"
        value={remark}
        onChange={(event) => setRemark(event.target.value)}
      />
    </Dialog>
  );
}

// One option per line: trimmed, blanks and repeats dropped.
export function parseTypeOptions(text: string): string[] {
  return distinctTrimmed(text.split("\n"));
}

export function TypeOptionsDialog({
  options,
  onCancel,
  onSave,
}: {
  options: string[];
  onCancel(): void;
  onSave(options: string[]): Promise<boolean>;
}) {
  const [text, setText] = useState(options.join("\n"));
  return (
    <Dialog
      title="批量编辑类型选项"
      subtitle="每行一个选项，保存后全局生效。"
      onClose={onCancel}
      buttons={[
        { label: "取消", onClick: onCancel },
        { label: "保存", onClick: () => void onSave(parseTypeOptions(text)).then((ok) => ok && onCancel()), kind: "primary" },
      ]}
    >
      <textarea
        className="field__input field__input--area"
        aria-label="类型选项"
        value={text}
        onChange={(event) => setText(event.target.value)}
      />
    </Dialog>
  );
}
