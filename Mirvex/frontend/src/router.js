import { createRouter, createWebHashHistory } from 'vue-router';
import EmptyPage from './pages/EmptyPage.vue';

// Each page is a chunk of its own, loaded when its window opens: a window parses the script
// and styles of its one page only.
export const routes = [
  { path: '/', component: EmptyPage },
  { path: '/transaction', component: () => import('./pages/TransactionRoute.vue') },
  { path: '/config', component: () => import('./pages/ConfigPage.vue') },
  { path: '/print', component: () => import('./pages/PrintPage.vue') },
];

export function makeRouter() {
  return createRouter({ history: createWebHashHistory(), routes });
}

// Starts loading the page of the address `hash` ("#/transaction"), so that its files arrive
// while the application is being set up; the router then finds them loaded. A failure is
// left to the router, which reports it when it loads the page itself.
export function preloadPage(hash) {
  const route = routes.find((r) => `#${r.path}` === hash);
  if (route && typeof route.component === 'function') route.component().catch(() => {});
}
