// The upload speed limit in the Preferences: a cap in Mbit/s, off by
// default, optionally only during hours of chosen days. Edits stay local
// until "Save speed limit"; turning the limit off saves at once. The backend
// applies a saved limit to running uploads straight away.
import { useEffect, useState } from "react";

import { App, emit } from "../api";
import { TOAST_ERROR } from "../events";
import { SAVE_FAILED_TEXT } from "../hooks/debugTools";
import {
  DEFAULT_UPLOAD_LIMIT,
  MAX_MBPS,
  MIN_MBPS,
  normalizeUploadLimit,
  toSetting,
  uploadLimitProblem,
  WEEKDAYS,
  type UploadLimit,
} from "../logic/uploadLimit";
import { Button, Checkbox, TextInput } from "../ui/kit";

const same = (a: UploadLimit, b: UploadLimit) => JSON.stringify(toSetting(a)) === JSON.stringify(toSetting(b));

export function UploadLimitPrefs({ onLoaded }: { onLoaded?: () => void }) {
  const [saved, setSaved] = useState<UploadLimit | null>(null);
  const [draft, setDraft] = useState<UploadLimit>(DEFAULT_UPLOAD_LIMIT);
  const [mbpsText, setMbpsText] = useState(String(DEFAULT_UPLOAD_LIMIT.mbps));
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    let live = true;
    const take = (l: UploadLimit) => {
      if (!live) return;
      setSaved(l);
      setDraft(l);
      setMbpsText(String(l.mbps));
      onLoaded?.();
    };
    App.GetUploadLimit().then(
      (v) => take(normalizeUploadLimit(v)),
      () => take(DEFAULT_UPLOAD_LIMIT),
    );
    return () => {
      live = false;
    };
  }, [onLoaded]);

  if (saved === null) return null;

  const save = async (next: UploadLimit) => {
    setSaving(true);
    try {
      await App.SetUploadLimit(toSetting(next));
      setSaved(next);
      setDraft(next);
    } catch {
      setDraft(saved);
      setMbpsText(String(saved.mbps));
      void emit(TOAST_ERROR, SAVE_FAILED_TEXT).catch(() => {});
    } finally {
      setSaving(false);
    }
  };

  const edit = (patch: Partial<UploadLimit>) => setDraft((d) => ({ ...d, ...patch }));
  const onEnabled = (on: boolean) => {
    if (!on) {
      // Full speed again at once; the values stay for next time.
      void save({ ...saved, ...draft, enabled: false, mbps: saved.mbps });
      setMbpsText(String(saved.mbps));
      return;
    }
    edit({ enabled: true });
  };
  const toggleDay = (day: number, on: boolean) =>
    edit({ days: on ? [...draft.days.filter((d) => d !== day), day] : draft.days.filter((d) => d !== day) });

  const problem = uploadLimitProblem(draft);
  const changed = !same(draft, saved);
  return (
    <fieldset className="prefs-limit" disabled={saving}>
      <legend className="prefs-limit-title">Upload speed</legend>
      <Checkbox
        checked={draft.enabled}
        onCheckedChange={onEnabled}
        disabled={saving}
        label="Limit the upload speed (for a shared office line)"
      />
      {draft.enabled && (
        <div className="prefs-limit-body">
          <TextInput
            label="Upload limit (Mbit/s)"
            type="number"
            inputMode="decimal"
            min={MIN_MBPS}
            max={MAX_MBPS}
            step={0.1}
            value={mbpsText}
            onChange={(e) => {
              setMbpsText(e.target.value);
              edit({ mbps: e.target.value.trim() === "" ? Number.NaN : Number(e.target.value) });
            }}
          />
          <Checkbox
            checked={draft.scheduled}
            onCheckedChange={(v) => edit({ scheduled: v })}
            disabled={saving}
            label="Only during set hours (full speed otherwise)"
          />
          {draft.scheduled && (
            <>
              <div className="prefs-limit-days" role="group" aria-label="Days">
                {WEEKDAYS.map((w) => (
                  <Checkbox
                    key={w.day}
                    checked={draft.days.includes(w.day)}
                    onCheckedChange={(v) => toggleDay(w.day, v)}
                    disabled={saving}
                    label={w.short}
                  />
                ))}
              </div>
              <div className="prefs-limit-hours">
                <TextInput label="From" type="time" value={draft.from} onChange={(e) => edit({ from: e.target.value })} />
                <TextInput label="To" type="time" value={draft.to} onChange={(e) => edit({ to: e.target.value })} />
              </div>
              <p className="prefs-hint">Local time. Hours that end before they start run past midnight.</p>
            </>
          )}
          {problem && changed && (
            <p className="prefs-problem" role="alert">
              {problem}
            </p>
          )}
          <div>
            <Button disabled={!changed || problem !== null || saving} loading={saving} onClick={() => void save(draft)}>
              Save speed limit
            </Button>
          </div>
        </div>
      )}
    </fieldset>
  );
}
