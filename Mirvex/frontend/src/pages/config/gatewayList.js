import { computed, ref } from 'vue';
import { call } from '../../bridge.js';
import { useMainStore } from '../../store.js';
import { timeValue } from './model.js';

// A table of the gateway's records (counters or clients) that "Načíst" fills, with the
// removal of one row after a confirmation.
//   list, listLabel:       the EdokladyService method that lists, and its error label
//   remove, removeLabel:   the method that removes one record by its `idField`, and its label
//   timeFields:            RFC 3339 fields; each row gains `<field>Ms` for sorting
//   keepOpenOnFailure:     a failed removal leaves the dialog open (else it closes)
export function useGatewayList(options) {
  const store = useMainStore();
  const rows = ref([]);
  const loading = ref(false);
  const chosen = ref(null);
  const deleting = ref(false);
  const dialogOpen = computed({
    get: () => chosen.value !== null,
    set: (open) => {
      if (!open) chosen.value = null;
    },
  });
  const scrollHeight = computed(() => `${store.windowSize.height - 200}px`);

  async function load() {
    loading.value = true;
    try {
      const list = (await call('EdokladyService', options.list)) || [];
      rows.value = list.map((row) => {
        const out = { ...row };
        for (const field of options.timeFields) out[`${field}Ms`] = timeValue(row[field]);
        return out;
      });
    } catch (e) {
      store.errorHandler(options.listLabel, e);
    } finally {
      loading.value = false;
    }
  }

  async function remove() {
    deleting.value = true;
    try {
      await call('EdokladyService', options.remove, [chosen.value[options.idField] || '']);
    } catch (e) {
      store.errorHandler(options.removeLabel, e);
      if (!options.keepOpenOnFailure) chosen.value = null;
      return;
    } finally {
      deleting.value = false;
    }
    chosen.value = null;
    await load();
  }

  return { rows, loading, load, chosen, dialogOpen, deleting, remove, scrollHeight };
}
