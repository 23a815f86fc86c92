// The preferences window: title bar with close and 保存, the side bar of sections, and the chosen
// section editing a working copy of the settings. Only 保存 writes settings (the changed keys).

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import type { AppSettings, AppState } from "../../bridge/generated/commands";
import { useBridge } from "../../bridge/context";
import { normalizeSettings } from "../../state/settingsNormalizer";
import { useAppState, useStateClient } from "../../state/store";
import { createRunner, failureText } from "../../shared/actionRunner";
import { SettingsDirtyEvent, SettingsDiscardEvent } from "./openPreferences";
import { sectionOf, Sections, type SectionId } from "./sections";
import { afterSave, discardCopy, editCopy, followSettings, savePatch, startCopy, type WorkingCopy } from "./workingCopy";
import "./preferences.css";

export const SettingsPaneEvent = "movuna-settings-pane";
export const SettingsCloseEvent = "movuna-settings-close";
// The window manager's close (title-bar button, Alt+F4) arrives here first, so that it asks like 关闭.
export const SettingsCloseRequestEvent = "movuna-settings-close-request";
export const DiscardQuestion = "设置中还有未保存修改，确定关闭并丢弃这些修改吗？";

export function isSettingsAddress(search: string): boolean {
  return new URLSearchParams(search).get("movunaSettings") === "1";
}

export interface PreferencesWindowProps {
  confirm?: (question: string) => boolean;
  initialPane?: string | null;
}

export function PreferencesWindow({
  confirm = (question) => window.confirm(question),
  initialPane = new URLSearchParams(window.location.search).get("pane"),
}: PreferencesWindowProps) {
  const bridge = useBridge();
  const client = useStateClient();
  const state = useAppState();
  const [pane, setPane] = useState<SectionId>(() => sectionOf(initialPane).id);
  const [copy, setCopy] = useState<WorkingCopy | null>(() => (state ? startCopy(state.settings) : null));
  const [status, setStatus] = useState("");
  const [saving, setSaving] = useState(false);
  const copyRef = useRef(copy);
  copyRef.current = copy;
  const stateRef = useRef<AppState | null>(state);
  stateRef.current = state;

  useEffect(() => {
    document.title = "偏好设置";
  }, []);

  const settings = state?.settings;
  useEffect(() => {
    if (!settings) return;
    setCopy((current) => (current ? followSettings(current, settings) : startCopy(settings)));
  }, [settings]);

  useEffect(
    () =>
      bridge.listen(SettingsPaneEvent, (payload) => {
        setPane(sectionOf((payload as { pane?: unknown } | null)?.pane).id);
      }),
    [bridge],
  );

  const update = useCallback((patch: Partial<AppSettings>) => {
    setCopy((current) => (current ? editCopy(current, patch) : current));
  }, []);

  const apply = useCallback((next: AppState) => client.applyWholeState(next), [client]);
  const runner = useMemo(() => createRunner({ bridge, setBusy: () => undefined, status: setStatus, apply }), [bridge, apply]);
  const runAction = useCallback(
    async (label: string, call: () => Promise<unknown>) => {
      await runner(label, call);
    },
    [runner],
  );

  const save = async () => {
    const current = copyRef.current;
    if (!current || saving) return;
    const normalized = normalizeSettings(current.settings as unknown as Record<string, unknown>) as unknown as AppSettings;
    const patch = savePatch(current, normalized);
    const revisionAtSave = current.revision;
    setSaving(true);
    setStatus("保存设置...");
    const release = client.holdSettings();
    try {
      await bridge.invoke("notify_action", { action: "保存设置" }).catch(() => undefined);
      const answer = await bridge.invoke("update_settings_patch", {
        patch,
        expectedDatabasePath: stateRef.current?.activeLibrary?.databasePath || null,
      });
      release();
      apply(answer);
      setCopy((latest) => (latest ? afterSave(latest, answer.settings, revisionAtSave) : latest));
      setStatus(answer.statusText.trim() !== "" ? answer.statusText : "设置已保存");
    } catch (error: unknown) {
      // The edits stay, so the user can save again.
      setStatus(failureText(error));
    } finally {
      release();
      setSaving(false);
    }
  };

  const close = useCallback(() => {
    const current = copyRef.current;
    if (current?.dirty && !confirm(DiscardQuestion)) return;
    const latest = stateRef.current?.settings;
    if (current && latest) setCopy(discardCopy(current, latest));
    bridge.emit(SettingsCloseEvent).catch(() => undefined);
  }, [bridge, confirm]);

  useEffect(() => bridge.listen(SettingsCloseRequestEvent, () => close()), [bridge, close]);

  const dirty = copy?.dirty === true;
  const reportedDirty = useRef(false);
  useEffect(() => {
    if (dirty === reportedDirty.current) return;
    reportedDirty.current = dirty;
    bridge.emit(SettingsDirtyEvent, { dirty }).catch(() => undefined);
  }, [bridge, dirty]);
  useEffect(
    () =>
      bridge.listen(SettingsDiscardEvent, () => {
        const latest = stateRef.current?.settings;
        setCopy((current) => (current && latest ? discardCopy(current, latest) : current));
      }),
    [bridge],
  );

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      // An open dialog takes its own Escape.
      if (event.key === "Escape" && !event.defaultPrevented && !document.querySelector("[role=dialog], [role=alertdialog]")) close();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [close]);

  const section = sectionOf(pane);
  const Pane = section.Pane;

  return (
    <div className="prefs">
      <header className="prefs__titlebar">
        <button type="button" className="prefs__close" aria-label="关闭偏好设置" onClick={close}>
          关闭
        </button>
        <h1 className="prefs__title">偏好设置</h1>
        {copy?.dirty ? (
          <>
            <span className="prefs__dirty" data-testid="prefs-dirty">
              未保存修改 · 修订 {copy.revision}
            </span>
            <button type="button" className="prefs__save" disabled={saving} onClick={() => void save()}>
              保存
            </button>
          </>
        ) : null}
      </header>
      <div className="prefs__body">
        <nav className="prefs__sidebar" aria-label="设置分区">
          {Sections.map((item) => (
            <button
              key={item.id}
              type="button"
              aria-current={item.id === pane ? "page" : undefined}
              className={item.id === pane ? "prefs__section prefs__section--on" : "prefs__section"}
              data-testid={`prefs-section-${item.id}`}
              onClick={() => setPane(item.id)}
            >
              {item.title}
            </button>
          ))}
        </nav>
        <main className="prefs__content" aria-label={section.title}>
          {section.subtitle ? (
            <div className="prefs__heading">
              <h2>{section.title}</h2>
              <p>{section.subtitle}</p>
            </div>
          ) : null}
          {copy ? (
            <Pane settings={copy.settings} update={update} state={state} setStatus={setStatus} runAction={runAction} applyState={apply} />
          ) : (
            <p className="prefs-note">正在读取设置…</p>
          )}
        </main>
      </div>
      <p className="prefs__status" role="status" data-testid="prefs-status">
        {status}
      </p>
    </div>
  );
}
