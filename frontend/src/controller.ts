// The game controller that drives the selected camera. Not built yet: no controller is
// ever reported, so the toolbar's Joystick group stays hidden.
export function startControllerWatch(): void {}
