// The instruction sent with a request: the operation's saved prompt or its default, the user's presets,
// and the buttons that store them in the assistant state.

import type { AiPromptPreset } from "../../bridge/generated/commands";

interface Props {
  instruction: string;
  presets: AiPromptPreset[];
  disabled: boolean;
  onChange: (text: string) => void;
  onRestoreDefault: () => void;
  onSavePrompt: () => void;
  onSavePreset: () => void;
  onUsePreset: (preset: AiPromptPreset) => void;
  onDeletePreset: (preset: AiPromptPreset) => void;
}

export function AiPromptEditor(props: Props) {
  return (
    <div className="ai-pane__prompt">
      <textarea className="ai-pane__instruction" aria-label="AI 要求" value={props.instruction} disabled={props.disabled} onChange={(e) => props.onChange(e.target.value)} />
      <div className="ai-pane__prompt-actions">
        <button type="button" disabled={props.disabled} onClick={props.onRestoreDefault}>
          恢复默认
        </button>
        <button type="button" disabled={props.disabled} onClick={props.onSavePrompt}>
          保存提示词
        </button>
        <button type="button" disabled={props.disabled} onClick={props.onSavePreset}>
          保存为预设
        </button>
        {props.presets.map((preset) => (
          <span key={preset.id} className="ai-preset">
            <button type="button" disabled={props.disabled} title={preset.prompt} onClick={() => props.onUsePreset(preset)}>
              {preset.name}
            </button>
            <button type="button" className="ai-preset__delete" aria-label={`删除预设${preset.name}`} disabled={props.disabled} onClick={() => props.onDeletePreset(preset)}>
              ×
            </button>
          </span>
        ))}
      </div>
    </div>
  );
}
