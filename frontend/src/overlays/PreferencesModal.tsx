// Preferences: keeping the computer awake (turning it off asks first), the
// developer tools and the upload speed limit.
import { useEffect, useState } from "react";

import { App, emit } from "../api";
import { TOAST_ERROR } from "../events";
import { SAVE_FAILED_TEXT, setDebugTools, useDebugTools } from "../hooks/debugTools";
import { Button, Checkbox, Modal } from "../ui/kit";
import { UploadLimitPrefs } from "./UploadLimitPrefs";

export const KEEP_AWAKE_KEY = "keep_computer_awake";

export function PreferencesModal({ open, onClose }: { open: boolean; onClose: () => void }) {
  // Each opening reads the preferences afresh.
  return open ? <Preferences onClose={onClose} /> : null;
}

function Preferences({ onClose }: { onClose: () => void }) {
  const debug = useDebugTools();
  const [keepAwake, setKeepAwake] = useState<boolean | null>(null);
  const [saving, setSaving] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);

  useEffect(() => {
    let live = true;
    App.GetPreference(KEEP_AWAKE_KEY).then(
      (v) => live && setKeepAwake(v !== false),
      () => live && setKeepAwake(true),
    );
    return () => {
      live = false;
    };
  }, []);

  const saveKeepAwake = async (value: boolean) => {
    const old = keepAwake;
    setKeepAwake(value);
    setSaving(true);
    try {
      await App.SetPreference(KEEP_AWAKE_KEY, value);
    } catch {
      setKeepAwake(old);
      void emit(TOAST_ERROR, SAVE_FAILED_TEXT).catch(() => {});
    } finally {
      setSaving(false);
    }
  };

  const onKeepAwake = (checked: boolean) => {
    if (!checked && keepAwake) {
      setConfirmOpen(true);
      return;
    }
    void saveKeepAwake(checked);
  };

  const loading = keepAwake === null || !debug.loaded;
  return (
    <>
      <Modal open={!confirmOpen} title="Preferences" onClose={onClose} closeOnBackdrop>
        {loading ? (
          <p>Loading preferences...</p>
        ) : (
          <div className="prefs">
            <Checkbox
              checked={keepAwake === true}
              onCheckedChange={onKeepAwake}
              disabled={saving}
              label="Keep my computer awake during the whole migration process"
            />
            <Checkbox
              checked={debug.value}
              onCheckedChange={(v) => void setDebugTools(v)}
              disabled={debug.saving}
              label="Enable debug mode (show developer tools)"
            />
            <UploadLimitPrefs />
          </div>
        )}
      </Modal>
      <Modal
        open={confirmOpen}
        title="Are you sure?"
        width={600}
        onClose={() => setConfirmOpen(false)}
        footer={
          <>
            <Button
              variant="secondary"
              disabled={saving}
              onClick={() => {
                setConfirmOpen(false);
                void saveKeepAwake(false);
              }}
            >
              Allow computer to sleep
            </Button>
            <Button onClick={() => setConfirmOpen(false)}>Nevermind, keep computer awake (suggested)</Button>
          </>
        }
      >
        <p>
          If your computer goes to sleep during the migration process, it'll lose network connectivity and the migration will
          stall until the network connection is restored (when the computer is awakened).
        </p>
        <p>
          <strong>
            Only turn this off if you plan to be using the computer the entire time the extract and upload process is
            happening.
          </strong>
        </p>
      </Modal>
    </>
  );
}
